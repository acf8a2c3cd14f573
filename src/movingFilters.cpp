// The two moving filters. Both share the window geometry, the kernel sum and
// the sweep below; they differ only in what each voxel accumulates.
//
// Every operation on element values is a float32 operation rounded before the
// next one uses it, and each voxel's sums run strictly in window order: the
// results are reproducible to the bit.

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "filters.h"
#include "floatingPoint.h"
#include "volumeView.h"

// The x86 dispatch: variants for wider instruction sets, chosen by cpuid. On
// other processors (and in x86 builds with TARVEX_X86_DISPATCH=0, which test
// that configuration here) the generic vector sweep and the scalar one remain.
#ifndef TARVEX_X86_DISPATCH
#if defined(__x86_64__) || defined(__i386__)
#define TARVEX_X86_DISPATCH 1
#else
#define TARVEX_X86_DISPATCH 0
#endif
#endif

#if TARVEX_X86_DISPATCH
#if !defined(__x86_64__) && !defined(__i386__)
#error "TARVEX_X86_DISPATCH=1 needs an x86 target"
#endif
#include <cpuid.h>
#endif

namespace {

// Left-to-right float32 sum of the kernel in memory order.
float kernelSum(const char *w, int64_t count) {
    float sum = 0.0f;
    for (int64_t r = 0; r < count; ++r) {
        sum = sum + loadFloat(w, r);
    }
    return sum;
}

// Whether every weight is exactly 1.0f (+1.0, bit for bit).
bool allOnes(const char *w, int64_t count) {
    for (int64_t r = 0; r < count; ++r) {
        if (loadFloat(w, r) != 1.0f) {
            return false;
        }
    }
    return true;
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
    static TARVEX_INLINE V load(const char *p) {
        V v;
        std::memcpy(&v, p, sizeof(V));
        return v;
    }
    static TARVEX_INLINE void store(char *p, V v) { std::memcpy(p, &v, sizeof(V)); }
    // Every lane x's bits, -0.0 and NaN payloads included (V{} + x would
    // turn -0.0 into +0.0 and cost an addition). Done on integers: gcc builds
    // a float vector of one loaded value lane by lane.
    static TARVEX_INLINE V broadcast(float x) {
        typedef int32_t Bits __attribute__((vector_size(sizeof(V))));
        int32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const Bits same = bits + Bits{};
        V v;
        std::memcpy(&v, &same, sizeof v);
        return v;
    }
};

template <>
struct Lanes<float> {
    static constexpr int count = 1;
    static TARVEX_INLINE float load(const char *p) { return loadFloat(p); }
    static TARVEX_INLINE void store(char *p, float v) { storeFloat(p, 0, v); }
    static TARVEX_INLINE float broadcast(float x) { return x; }
};

// The window geometry shared by both filters.
struct Window {
    const char *in;
    char *out;
    const char *w;
    int64_t n0, n1, n2;  // volume extents
    int64_t h0, h1, h2;  // kernel half-widths
    float sum;           // kernel sum
    bool ones;           // every weight exactly 1.0f
};

// What the sweep knows of the kernel at compile time: the extent along z
// (0: only at run time), and whether every weight is 1.0f. x * 1.0f is x,
// bit for bit (a signalling NaN is quieted by the addition that follows
// either way), so kernels of ones skip their multiplications.
template <int K, bool Ones>
struct Kernel {
    static TARVEX_INLINE int64_t width(const Window &g) { return K ? K : 2 * g.h2 + 1; }
    static constexpr bool ones = Ones;
};

// A row group: output rows y .. y + R - 1 of plane x, each B vectors long from
// z on. Output row y + q uses input row y + jIn with kernel row jIn - q, so
// visiting input rows in ascending order keeps every voxel's kernel order,
// and each loaded input vector serves every output row whose window holds it.
//
// One input row's contributions to output rows Lo .. Hi: `row` points at its
// element z - h2, `wTop` at kernel row jIn of the plane (row jIn - q for q).
template <template <class> class Sums, class V, int B, int R, class Kn, int Lo, int Hi>
TARVEX_INLINE void addInputRow(Sums<V> (&sums)[R][B], const char *row, const char *wTop,
                               int64_t width) {
    using L = Lanes<V>;
    for (int64_t k = 0; k < width; ++k) {
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) {
            V v = L::load(elementAt(row, k + b * L::count));
            // One load for all rows: left alone, gcc folds it into every
            // multiplication and loads the vector once per row again. (clang
            // checks the constraint before it knows the vector width is
            // enabled, and refuses it.)
#if TARVEX_X86_DISPATCH && !defined(__clang__)
            __asm__("" : "+v"(v));
#endif
#pragma GCC unroll 4
            for (int q = Lo; q <= Hi; ++q) {
                sums[q][b].add(Kn::ones ? v : v * L::broadcast(loadFloat(wTop, k - q * width)));
            }
        }
    }
}

// Chooses addInputRow's output rows at compile time, so that the
// accumulators stay in registers: (Lo, Hi) runs through (0,0), (0,1), ...,
// until it meets (lo, hi).
template <template <class> class Sums, class V, int B, int R, class Kn, int Lo, int Hi>
struct InputRow {
    static TARVEX_INLINE void add(int lo, int hi, Sums<V> (&sums)[R][B], const char *row,
                                  const char *wTop, int64_t width) {
        if (lo == Lo && hi == Hi) {
            addInputRow<Sums, V, B, R, Kn, Lo, Hi>(sums, row, wTop, width);
        } else {
            InputRow<Sums, V, B, R, Kn, (Hi + 1 < R ? Lo : Lo + 1),
                     (Hi + 1 < R ? Hi + 1 : Lo + 1)>::add(lo, hi, sums, row, wTop, width);
        }
    }
};

template <template <class> class Sums, class V, int B, int R, class Kn>
struct InputRow<Sums, V, B, R, Kn, R, R> {
    static TARVEX_INLINE void add(int, int, Sums<V> (&)[R][B], const char *, const char *,
                                  int64_t) {}
};

// Voxels (x, y + q, z) .. (x, y + q, z + B * lanes - 1) for q < R, each summed
// over its whole window in running kernel order. Only the first `keep` results
// of each row are stored; the lanes beyond them read input that lies past the
// row's interior but inside the array, and are discarded.
template <template <class> class Sums, class V, int B, int R, class Kn>
TARVEX_INLINE void voxelRows(const Window &g, int64_t x, int64_t y, int64_t z, int64_t keep) {
    using L = Lanes<V>;
    Sums<V> sums[R][B];
    const int64_t width = Kn::width(g), planeSize = (2 * g.h1 + 1) * width;
    for (int64_t i = -g.h0; i <= g.h0; ++i) {
        const char *plane = elementAt(g.w, (i + g.h0) * planeSize);
        for (int64_t jIn = -g.h1; jIn <= g.h1 + R - 1; ++jIn) {
            const char *row = elementAt(g.in, ((x + i) * g.n1 + (y + jIn)) * g.n2 + z - g.h2);
            const int lo = static_cast<int>(jIn - g.h1 > 0 ? jIn - g.h1 : 0);
            const int hi = static_cast<int>(jIn + g.h1 < R - 1 ? jIn + g.h1 : R - 1);
            InputRow<Sums, V, B, R, Kn, 0, 0>::add(lo, hi, sums, row,
                                                   elementAt(plane, (jIn + g.h1) * width), width);
        }
    }
    const V sum = L::broadcast(g.sum);
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) {
        char *out = elementAt(g.out, (x * g.n1 + y + q) * g.n2 + z);
        if (keep == B * L::count) {
#pragma GCC unroll 16
            for (int b = 0; b < B; ++b) {
                L::store(elementAt(out, b * L::count), sums[q][b].result(sum));
            }
        } else {
            char results[floatBytes * B * L::count];
            for (int b = 0; b < B; ++b) {
                L::store(elementAt(results, b * L::count), sums[q][b].result(sum));
            }
            std::memcpy(out, results, floatBytes * static_cast<size_t>(keep));
        }
    }
}

// The last `count` voxels of a row group's rows, fewer than a full block: as
// many vectors as cover them, so that short rows cost no more than they need.
template <template <class> class Sums, class V, int B, int R, class Kn>
struct RowEnd {
    static TARVEX_INLINE void run(const Window &g, int64_t x, int64_t y, int64_t z, int64_t count) {
        if (count > (B - 1) * Lanes<V>::count) {
            voxelRows<Sums, V, B, R, Kn>(g, x, y, z, count);
        } else {
            RowEnd<Sums, V, B - 1, R, Kn>::run(g, x, y, z, count);
        }
    }
};

template <template <class> class Sums, class V, int R, class Kn>
struct RowEnd<Sums, V, 0, R, Kn> {
    static TARVEX_INLINE void run(const Window &, int64_t, int64_t, int64_t, int64_t) {}
};

// Whether the vectors that cover `left` voxels from z on, in the rows up to
// yLast, read only inside the input array (they read past each row's end).
template <class V>
TARVEX_INLINE bool tailReadsInside(const Window &g, int64_t x, int64_t yLast, int64_t z,
                                   int64_t left) {
    constexpr int64_t lanes = Lanes<V>::count;
    const int64_t vectors = (left + lanes - 1) / lanes;
    const int64_t lastRead =
        ((x + g.h0) * g.n1 + (yLast + g.h1)) * g.n2 + z + g.h2 + vectors * lanes;
    return lastRead <= g.n0 * g.n1 * g.n2;
}

// A row group's last voxels go in one partial block when its reads stay
// inside the input array; else (only at the volume's very end) row by row,
// and in the last row voxel by voxel.
template <template <class> class Sums, class V, int B, int R, class Kn>
struct RowsEnd {
    static TARVEX_INLINE void run(const Window &g, int64_t x, int64_t y, int64_t z, int64_t left) {
        if (tailReadsInside<V>(g, x, y + R - 1, z, left)) {
            RowEnd<Sums, V, B, R, Kn>::run(g, x, y, z, left);
        } else {
            for (int q = 0; q < R; ++q) {
                RowsEnd<Sums, V, B, 1, Kn>::run(g, x, y + q, z, left);
            }
        }
    }
};

template <template <class> class Sums, class V, int B, class Kn>
struct RowsEnd<Sums, V, B, 1, Kn> {
    static TARVEX_INLINE void run(const Window &g, int64_t x, int64_t y, int64_t z, int64_t left) {
        if (tailReadsInside<V>(g, x, y, z, left)) {
            RowEnd<Sums, V, B, 1, Kn>::run(g, x, y, z, left);
        } else {
            for (const int64_t zEnd = z + left; z < zEnd; ++z) {
                voxelRows<Sums, float, 1, 1, Kn>(g, x, y, z, 1);
            }
        }
    }
};

// Asks for the input rows that the group at (x + 1, y) will read first, from
// the plane that no output plane before x + 1 has read: they come from main
// memory. Asked for a plane ahead, 3^3 at 256^3 ran 1.16 times as fast.
TARVEX_INLINE void prefetchNextPlane(const Window &g, int64_t x, int64_t y, int rows) {
    const int64_t plane = x + g.h0 + 1;
    if (plane >= g.n0) {
        return;
    }
    const int64_t first = y == g.h1 ? 0 : y + g.h1, last = y + g.h1 + rows - 1;
    constexpr int64_t lineBytes = 64;
    const char *p = elementAt(g.in, (plane * g.n1 + first) * g.n2);
    const char *end = elementAt(g.in, (plane * g.n1 + last + 1) * g.n2);
    for (; p < end; p += lineBytes) {
        __builtin_prefetch(p, 0, 2);
    }
}

template <template <class> class Sums, class V, int B, int R, class Kn>
TARVEX_INLINE void rowGroup(const Window &g, int64_t x, int64_t y) {
    prefetchNextPlane(g, x, y, R);
    constexpr int64_t step = B * Lanes<V>::count;
    const int64_t zEnd = g.n2 - g.h2;
    int64_t z = g.h2;
    for (; z + step <= zEnd; z += step) {
        voxelRows<Sums, V, B, R, Kn>(g, x, y, z, step);
    }
    if (z < zEnd) {
        RowsEnd<Sums, V, B, R, Kn>::run(g, x, y, z, zEnd - z);
    }
}

// Sweeps the interior plane by plane, R output rows at a time and the rest
// one by one; within a row group in ascending z, in blocks of B vectors.
template <template <class> class Sums, class V, int B, int R, class Kn>
TARVEX_INLINE void sweepRows(const Window &g) {
    const int64_t yEnd = g.n1 - g.h1;
    for (int64_t x = g.h0; x < g.n0 - g.h0; ++x) {
        int64_t y = g.h1;
        for (; R > 1 && y + R <= yEnd; y += R) {
            rowGroup<Sums, V, B, R, Kn>(g, x, y);
        }
        for (; y < yEnd; ++y) {
            rowGroup<Sums, V, B, 1, Kn>(g, x, y);
        }
    }
}

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

// Vector accumulators per voxel vector: the register cost of one block.
template <template <class> class Sums>
struct Accumulators;
template <>
struct Accumulators<WeightedMean> {
    static constexpr int count = 1;
};
template <>
struct Accumulators<WeightedVariance> {
    static constexpr int count = 2;
};

// One variant per instruction set, chosen at run time. Enough independent
// accumulators to hide the latency of the additions, few enough to stay in
// registers beside the loaded vector and the weights (32 registers with
// AVX-512, 16 below); rows per group let each load serve several rows.
// Kernels of ones skip the products; the common cubic ones also get their z
// extent at compile time, so that the short loop along z costs nothing.
// (Fixed extents made weighted kernels slower: gcc then keeps every weight of
// an input row broadcast in registers.)
// Without their multiplications, kernels of ones do one addition per load
// and row, so they take more rows per group and fewer vectors per row:
// 4 rows of B / 2 vectors ran 1.2 to 1.5 times as fast as 3 rows of B.
template <template <class> class Sums, class V, int B, int R>
TARVEX_INLINE void sweepKernels(const Window &g) {
    if (!g.ones) {
        sweepRows<Sums, V, B, R, Kernel<0, false>>(g);
        return;
    }
    constexpr int onesB = B / 2 > 0 ? B / 2 : 1, onesR = 4;
    switch (2 * g.h2 + 1) {
        case 3: sweepRows<Sums, V, onesB, onesR, Kernel<3, true>>(g); break;
        case 5: sweepRows<Sums, V, onesB, onesR, Kernel<5, true>>(g); break;
        case 7: sweepRows<Sums, V, onesB, onesR, Kernel<7, true>>(g); break;
        default: sweepRows<Sums, V, onesB, onesR, Kernel<0, true>>(g); break;
    }
}

#if TARVEX_X86_DISPATCH
template <template <class> class Sums>
__attribute__((target("avx512f"))) void sweepAvx512(const Window &g) {
    sweepKernels<Sums, Float16, 8 / Accumulators<Sums>::count, 3>(g);
}

template <template <class> class Sums>
__attribute__((target("avx2"))) void sweepAvx2(const Window &g) {
    sweepKernels<Sums, Float8, 4 / Accumulators<Sums>::count, 2>(g);
}
#endif

// SSE2 on x86-64; elsewhere whatever vector unit the target has, since the
// vector types are the compiler's generic ones.
template <template <class> class Sums>
void sweepBaseline(const Window &g) {
    sweepKernels<Sums, Float4, 4 / Accumulators<Sums>::count, 2>(g);
}

// Voxel by voxel: each window reads the results already written.
template <template <class> class Sums>
void sweepScalar(const Window &g) {
    sweepRows<Sums, float, 1, 1, Kernel<0, false>>(g);
}

bool overlaps(const char *a, int64_t aCount, const char *b, int64_t bCount) {
    const auto a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + floatBytes * static_cast<uint64_t>(bCount)
           && b0 < a0 + floatBytes * static_cast<uint64_t>(aCount);
}

#ifndef TARVEX_SWEEP
#define TARVEX_SWEEP automatic
#endif
// In ascending width, for comparison.
enum class SweepPath { automatic, scalar, baseline, avx2, avx512 };
// Builds for testing may pin the path that the processor would choose.
constexpr SweepPath forcedPath = SweepPath::TARVEX_SWEEP;
static_assert(TARVEX_X86_DISPATCH
                  || (forcedPath != SweepPath::avx2 && forcedPath != SweepPath::avx512),
              "TARVEX_SWEEP=avx2 and avx512 need the x86 dispatch");

#if TARVEX_X86_DISPATCH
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
#else
SweepPath widestSupportedSweep() { return SweepPath::baseline; }
#endif

// cpuid is slow under virtualisation: ask once per process.
SweepPath supportedSweep() {
    static const SweepPath widest = widestSupportedSweep();
    return widest;
}

// A build pinned to a wider instruction set than the processor has would die
// of an illegal instruction. Every AVX-512 processor also has AVX2.
void requirePinnedSweepSupported(const char *function) {
    const char *name = forcedPath == SweepPath::avx512 ? "AVX-512"
                       : forcedPath == SweepPath::avx2 ? "AVX2"
                                                       : nullptr;
    if (name == nullptr || supportedSweep() >= forcedPath) {
        return;
    }
    throw std::runtime_error(std::string(function) + "(): this build of tarvex has its moving "
                             "filters pinned to " + name + " (for testing), but this processor "
                             "does not support " + name + " or its operating system does not "
                             "enable it, so the call would end in an illegal instruction; use "
                             "a build with the automatic choice (the release wheel, or "
                             "TARVEX_SWEEP=automatic), which takes the widest instruction set "
                             "that the processor has");
}

// Writes Sums::result for every voxel whose window lies inside the volume.
// Vector sweeps read many windows before writing their results, so an output
// that overlaps the input or the kernel takes the voxel-by-voxel sweep, which
// keeps the sweep order's meaning.
template <template <class> class Sums>
void sweep(const VolumeView &in, char *out, const VolumeView &kernel) {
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
        false,
    };
    const int64_t windowSize = (2 * g.h0 + 1) * (2 * g.h1 + 1) * (2 * g.h2 + 1);
    g.sum = kernelSum(g.w, windowSize);
    g.ones = allOnes(g.w, windowSize);
    const int64_t count = g.n0 * g.n1 * g.n2;
    if (g.n0 - 2 * g.h0 <= 0 || g.n1 - 2 * g.h1 <= 0 || g.n2 - 2 * g.h2 <= 0) {
        return;
    }
    SweepPath path = forcedPath;
    if (overlaps(out, count, in.ptr, count) || overlaps(out, count, kernel.ptr, windowSize)) {
        path = SweepPath::scalar;
    } else if (path == SweepPath::automatic) {
        path = supportedSweep();
    }
    switch (path) {
#if TARVEX_X86_DISPATCH
        case SweepPath::avx512: sweepAvx512<Sums>(g); break;
        case SweepPath::avx2: sweepAvx2<Sums>(g); break;
#endif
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
    requirePinnedSweepSupported(function);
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

    inDefaultFloatingPoint(
        [&] { sweep<Sums>(viewOf(inBuffer), viewOf(outBuffer).ptr, viewOf(kernelBuffer)); });
}

}  // namespace

void average(Volume arg0, Volume arg1, Volume arg2) {
    movingFilter<WeightedMean>("average", arg0, arg1, arg2);
}

void variance(Volume arg0, Volume arg1, Volume arg2) {
    movingFilter<WeightedVariance>("variance", arg0, arg1, arg2);
}
