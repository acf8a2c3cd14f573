// The two moving filters. Both share the window geometry, the kernel sum and
// the sweep below; they differ only in what each voxel accumulates.
//
// Every operation on element values is a float32 operation rounded before the
// next one uses it, and each voxel's sums run strictly in window order: the
// results are reproducible to the bit.

#include <cpuid.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "filters.h"
#include "volumeView.h"

namespace {

// Left-to-right float32 sum of the kernel in memory order.
float kernelSum(const float *w, int64_t count) {
    float sum = 0.0f;
    for (int64_t r = 0; r < count; ++r) {
        sum = sum + loadFloat(w + r);
    }
    return sum;
}

// Helpers are inlined into each instruction-set variant, which compiles them
// for its own vector width.
#define TARVEX_INLINE inline __attribute__((always_inline))

// What one voxel accumulates. T is float, or a vector of floats whose lanes
// are neighbouring voxels: each lane then performs exactly the scalar
// sequence of operations of its own voxel.
template <class T>
struct WeightedMean {
    T total{};
    TARVEX_INLINE void add(T p) { total = total + p; }
    TARVEX_INLINE T result(T kernelSum) const { return total / kernelSum; }
};

template <class T>
struct WeightedVariance {
    T s1{};
    T s2{};
    TARVEX_INLINE void add(T p) {
        s1 = s1 + p;
        const T q = p * p;
        s2 = s2 + q;
    }
    TARVEX_INLINE T result(T kernelSum) const {
        T t = s1 * s1;
        t = t / kernelSum;
        const T d = s2 - t;
        return d / kernelSum;
    }
};

// Lanes of a vector type; unaligned, since rows and arrays start anywhere.
template <class V>
struct Lanes {
    static constexpr int count = sizeof(V) / sizeof(float);
    static TARVEX_INLINE V load(const float *p) {
        V v;
        std::memcpy(&v, p, sizeof(V));
        return v;
    }
    static TARVEX_INLINE void store(float *p, V v) { std::memcpy(p, &v, sizeof(V)); }
    static TARVEX_INLINE V broadcast(float x) { return V{} + x; }
};

template <>
struct Lanes<float> {
    static constexpr int count = 1;
    static TARVEX_INLINE float load(const float *p) { return loadFloat(p); }
    static TARVEX_INLINE void store(float *p, float v) { storeFloat(p, v); }
    static TARVEX_INLINE float broadcast(float x) { return x; }
};

// The window geometry shared by both filters.
struct Window {
    const float *in;
    float *out;
    const float *w;
    int64_t n0, n1, n2;  // volume extents
    int64_t h0, h1, h2;  // kernel half-widths
    float sum;           // kernel sum
};

// Voxels (x, y, z) .. (x, y, z + B - 1), B = blocks * lanes, each summed over
// its whole window in running kernel order. Only the first `keep` results are
// stored; the lanes beyond them read input that lies past the row's interior
// but inside the array, and are discarded.
template <template <class> class Sums, class V, int blocks>
TARVEX_INLINE void voxels(const Window &g, int64_t x, int64_t y, int64_t z, int64_t keep) {
    using L = Lanes<V>;
    Sums<V> sums[blocks];
    const int32_t o0 = static_cast<int32_t>(g.h0), o1 = static_cast<int32_t>(g.h1),
                  o2 = static_cast<int32_t>(g.h2);
    int64_t r = 0;
    for (int32_t i = -o0; i <= o0; ++i) {
        for (int32_t j = -o1; j <= o1; ++j) {
            const float *row = g.in + ((x + i) * g.n1 + (y + j)) * g.n2 + z;
            for (int32_t k = -o2; k <= o2; ++k) {
                const V weight = L::broadcast(loadFloat(g.w + r));
#pragma GCC unroll 16
                for (int b = 0; b < blocks; ++b) {
                    const V p = L::load(row + k + b * L::count) * weight;
                    sums[b].add(p);
                }
                ++r;
            }
        }
    }
    const V sum = L::broadcast(g.sum);
    float *out = g.out + (x * g.n1 + y) * g.n2 + z;
    if (keep == blocks * L::count) {
#pragma GCC unroll 16
        for (int b = 0; b < blocks; ++b) {
            L::store(out + b * L::count, sums[b].result(sum));
        }
    } else {
        float results[blocks * L::count];
        for (int b = 0; b < blocks; ++b) {
            L::store(results + b * L::count, sums[b].result(sum));
        }
        std::memcpy(out, results, sizeof(float) * static_cast<size_t>(keep));
    }
}

// The last `count` voxels of a row, fewer than a full block: as many vectors
// as cover them, so that short rows cost no more than they need.
template <template <class> class Sums, class V, int blocks>
struct RowEnd {
    static TARVEX_INLINE void run(const Window &g, int64_t x, int64_t y, int64_t z, int64_t count) {
        if (count > (blocks - 1) * Lanes<V>::count) {
            voxels<Sums, V, blocks>(g, x, y, z, count);
        } else {
            RowEnd<Sums, V, blocks - 1>::run(g, x, y, z, count);
        }
    }
};

template <template <class> class Sums, class V>
struct RowEnd<Sums, V, 0> {
    static TARVEX_INLINE void run(const Window &, int64_t, int64_t, int64_t, int64_t) {}
};

// Sweeps the interior in ascending output index, each row in blocks of
// `blocks` vectors. A row's last voxels go in one partial block when its
// reads stay inside the input array, else (only at the volume's very end)
// voxel by voxel.
template <template <class> class Sums, class V, int blocks>
TARVEX_INLINE void sweepRows(const Window &g) {
    constexpr int64_t lanes = Lanes<V>::count;
    const int64_t zEnd = g.n2 - g.h2;
    const int64_t elements = g.n0 * g.n1 * g.n2;
    for (int64_t x = g.h0; x < g.n0 - g.h0; ++x) {
        for (int64_t y = g.h1; y < g.n1 - g.h1; ++y) {
            int64_t z = g.h2;
            for (; z + blocks * lanes <= zEnd; z += blocks * lanes) {
                voxels<Sums, V, blocks>(g, x, y, z, blocks * lanes);
            }
            const int64_t left = zEnd - z;
            if (left == 0) {
                continue;
            }
            const int64_t vectors = (left + lanes - 1) / lanes;
            const int64_t lastRead =
                ((x + g.h0) * g.n1 + (y + g.h1)) * g.n2 + z + g.h2 + vectors * lanes;
            if (lastRead <= elements) {
                RowEnd<Sums, V, blocks>::run(g, x, y, z, left);
            } else {
                for (; z < zEnd; ++z) {
                    voxels<Sums, float, 1>(g, x, y, z, 1);
                }
            }
        }
    }
}

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

// One variant per instruction set, chosen at run time. Enough independent
// accumulators per block to hide the latency of the additions, few enough to
// stay in registers (16 of them below AVX-512, 32 with it).
template <template <class> class Sums>
__attribute__((target("avx512f"))) void sweepAvx512(const Window &g) {
    sweepRows<Sums, Float16, 8>(g);
}

template <template <class> class Sums>
__attribute__((target("avx2"))) void sweepAvx2(const Window &g) {
    sweepRows<Sums, Float8, 4>(g);
}

template <template <class> class Sums>
void sweepBaseline(const Window &g) {
    sweepRows<Sums, Float4, 4>(g);
}

// Voxel by voxel: each window reads the results already written.
template <template <class> class Sums>
void sweepScalar(const Window &g) {
    sweepRows<Sums, float, 1>(g);
}

bool overlaps(const float *a, int64_t aCount, const float *b, int64_t bCount) {
    const auto a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + sizeof(float) * static_cast<uint64_t>(bCount)
           && b0 < a0 + sizeof(float) * static_cast<uint64_t>(aCount);
}

#ifndef TARVEX_SWEEP
#define TARVEX_SWEEP automatic
#endif
enum class SweepPath { automatic, scalar, baseline, avx2, avx512 };
// Builds for testing may pin the path that the processor would choose.
constexpr SweepPath forcedPath = SweepPath::TARVEX_SWEEP;

// The widest sweep that both the processor and the operating system support:
// a vector width is usable only if the system saves its registers across
// context switches (XCR0). Asked of the processor directly, because not every
// compiler runtime fills in the tables that __builtin_cpu_supports reads.
SweepPath widestSupportedSweep() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return SweepPath::baseline;
    }
    unsigned xcr0, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    const unsigned vectorState = 0x6, avx512State = 0xe0;  // XMM+YMM; opmask+ZMM
    if ((xcr0 & vectorState) != vectorState || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return SweepPath::baseline;
    }
    if ((b & bit_AVX512F) && (xcr0 & avx512State) == avx512State) {
        return SweepPath::avx512;
    }
    return (b & bit_AVX2) ? SweepPath::avx2 : SweepPath::baseline;
}

// Writes Sums::result for every voxel whose window lies inside the volume.
// Vector sweeps read many windows before writing their results, so an output
// that overlaps the input or the kernel takes the voxel-by-voxel sweep, which
// keeps the sweep order's meaning.
template <template <class> class Sums>
void sweep(const VolumeView &in, float *out, const VolumeView &kernel) {
    Window g{
        in.ptr,
        out,
        kernel.ptr,
        in.shape[0],
        in.shape[1],
        in.shape[2],
        kernel.shape[0] / 2,
        kernel.shape[1] / 2,
        kernel.shape[2] / 2,
        0.0f,
    };
    const int64_t windowSize = (2 * g.h0 + 1) * (2 * g.h1 + 1) * (2 * g.h2 + 1);
    g.sum = kernelSum(g.w, windowSize);
    const int64_t count = g.n0 * g.n1 * g.n2;
    if (g.n0 - 2 * g.h0 <= 0 || g.n1 - 2 * g.h1 <= 0 || g.n2 - 2 * g.h2 <= 0) {
        return;
    }
    SweepPath path = forcedPath;
    if (overlaps(out, count, in.ptr, count) || overlaps(out, count, kernel.ptr, windowSize)) {
        path = SweepPath::scalar;
    } else if (path == SweepPath::automatic) {
        // cpuid is slow under virtualisation: ask once per process.
        static const SweepPath widest = widestSupportedSweep();
        path = widest;
    }
    switch (path) {
        case SweepPath::avx512: sweepAvx512<Sums>(g); break;
        case SweepPath::avx2: sweepAvx2<Sums>(g); break;
        case SweepPath::baseline: sweepBaseline<Sums>(g); break;
        default: sweepScalar<Sums>(g); break;
    }
}

void requireOddKernel(const Argument &a, const pybind11::buffer_info &b) {
    for (int d = 0; d < 3; ++d) {
        const int64_t extent = b.shape[d];
        if (extent % 2 == 0 || extent > std::numeric_limits<int32_t>::max()) {
            throw std::invalid_argument(describe(a) + " must have odd extents below 2**31 "
                                        "(1, 3, 5, ...) so that it is centred on each voxel, "
                                        "but its shape is " + shapeText(b) + "; pad or crop it "
                                        "to odd extents");
        }
    }
}

template <template <class> class Sums>
void movingFilter(const char *function, const Volume &input, const Volume &output,
                  const Volume &kernel) {
    const Argument inArg{function, 0, "input volume"};
    const Argument outArg{function, 1, "output volume"};
    const Argument kernelArg{function, 2, "kernel"};
    requireCallersMemory(outArg, output);

    const pybind11::buffer_info inBuffer = input.request();
    const pybind11::buffer_info outBuffer = output.request();
    const pybind11::buffer_info kernelBuffer = kernel.request();
    requireThreeDimensions(inArg, inBuffer);
    requireContiguous(inArg, inBuffer);
    requireWritable(outArg, outBuffer);
    requireContiguous(outArg, outBuffer);
    requireElements(outArg, outBuffer, inBuffer.size, "the input volume", "input");
    requireThreeDimensions(kernelArg, kernelBuffer);
    requireOddKernel(kernelArg, kernelBuffer);
    requireContiguous(kernelArg, kernelBuffer);

    sweep<Sums>(viewOf(inBuffer), viewOf(outBuffer).ptr, viewOf(kernelBuffer));
}

}  // namespace

void average(Volume arg0, Volume arg1, Volume arg2) {
    movingFilter<WeightedMean>("average", arg0, arg1, arg2);
}

void variance(Volume arg0, Volume arg1, Volume arg2) {
    movingFilter<WeightedVariance>("variance", arg0, arg1, arg2);
}
