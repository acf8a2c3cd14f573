// The moving filters' sweep over the interior, generic in the vector type:
// neighbouring voxels of a row share a vector, one per lane, and every lane
// performs exactly its own voxel's scalar sequence of float32 operations, in
// window order. Compiled once per instruction set, in the units beside it.
#pragma once

#include <cstdint>
#include <cstring>

#include "shared/instructionSets.h"
#include "shared/sweep/voxelSums.h"
#include "shared/unalignedFloats.h"
#include "shared/window.h"

// Lanes of a vector type; unaligned, since rows and arrays start anywhere.
template <class Vector>
struct Lanes {
    static constexpr int count = sizeof(Vector) / sizeof(float);
    static TARVEX_INLINE Vector load(const char *p) {
        Vector v;
        std::memcpy(&v, p, sizeof(Vector));
        return v;
    }
    static TARVEX_INLINE void store(char *p, Vector v) { std::memcpy(p, &v, sizeof(Vector)); }
    // Every lane x's bits, -0.0 and NaN payloads included (Vector{} + x would
    // turn -0.0 into +0.0 and cost an addition). Done on integers: gcc builds
    // a float vector of one loaded value lane by lane.
    static TARVEX_INLINE Vector broadcast(float x) {
        typedef int32_t Bits __attribute__((vector_size(sizeof(Vector))));
        int32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const Bits same = bits + Bits{};
        Vector v;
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

// What the sweep knows of the kernel at compile time: the extent along z
// (0: only at run time), and whether every weight is 1.0f. x * 1.0f is x,
// bit for bit (a signalling NaN is quieted by the addition that follows
// either way), so kernels of ones skip their multiplications.
template <int Width, bool Ones>
struct KernelShape {
    static TARVEX_INLINE int64_t width(const Window &window) {
        return Width ? Width : 2 * window.h2 + 1;
    }
    static constexpr bool ones = Ones;
};

// A row group: output rows y .. y + Rows - 1 of plane x, each Vectors vectors
// long from z on. Output row y + q uses input row y + jIn with kernel row
// jIn - q, so visiting input rows in ascending order keeps every voxel's
// kernel order, and each loaded input vector serves every output row whose
// window holds it.
//
// One input row's contributions to output rows First .. Last: `row` points at
// its element z - h2, `weightRow` at kernel row jIn of the plane (row jIn - q
// for output row q).
template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel, int First,
          int Last>
TARVEX_INLINE void addInputRow(Sums<Vector> (&sums)[Rows][Vectors], const char *row,
                               const char *weightRow, int64_t width) {
    using Lane = Lanes<Vector>;
    for (int64_t k = 0; k < width; ++k) {
#pragma GCC unroll 16
        for (int b = 0; b < Vectors; ++b) {
            Vector v = Lane::load(elementAt(row, k + b * Lane::count));
            // One load for all rows: left alone, gcc folds it into every
            // multiplication and loads the vector once per row again. (clang
            // checks the constraint before it knows the vector width is
            // enabled, and refuses it.)
#if TARVEX_X86_DISPATCH && !defined(__clang__)
            __asm__("" : "+v"(v));
#endif
#pragma GCC unroll 4
            for (int q = First; q <= Last; ++q) {
                sums[q][b].add(
                    Kernel::ones ? v : v * Lane::broadcast(loadFloat(weightRow, k - q * width)));
            }
        }
    }
}

// Chooses addInputRow's output rows at compile time, so that the
// accumulators stay in registers: (First, Last) runs through (0,0), (0,1),
// ..., (Rows-1,Rows-1) until it meets (first, last).
template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel, int First,
          int Last>
struct InputRow {
    static TARVEX_INLINE void add(int first, int last, Sums<Vector> (&sums)[Rows][Vectors],
                                  const char *row, const char *weightRow, int64_t width) {
        if (first == First && last == Last) {
            addInputRow<Sums, Vector, Vectors, Rows, Kernel, First, Last>(sums, row, weightRow,
                                                                          width);
        } else {
            InputRow<Sums, Vector, Vectors, Rows, Kernel, (Last + 1 < Rows ? First : First + 1),
                     (Last + 1 < Rows ? Last + 1 : First + 1)>::add(first, last, sums, row,
                                                                    weightRow, width);
        }
    }
};

template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel>
struct InputRow<Sums, Vector, Vectors, Rows, Kernel, Rows, Rows> {
    static TARVEX_INLINE void add(int, int, Sums<Vector> (&)[Rows][Vectors], const char *,
                                  const char *, int64_t) {}
};

// Voxels (x, y + q, z) .. (x, y + q, z + Vectors * lanes - 1) for q < Rows,
// each summed over its whole window in running kernel order. Only the first
// `keep` results of each row are stored; the lanes beyond them read input
// that lies past the row's interior but inside the array, and are discarded.
template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel>
TARVEX_INLINE void voxelRows(const Window &window, int64_t x, int64_t y, int64_t z, int64_t keep) {
    using Lane = Lanes<Vector>;
    Sums<Vector> sums[Rows][Vectors];
    const int64_t width = Kernel::width(window), planeSize = (2 * window.h1 + 1) * width;
    for (int64_t i = -window.h0; i <= window.h0; ++i) {
        const char *plane = elementAt(window.weights, (i + window.h0) * planeSize);
        for (int64_t jIn = -window.h1; jIn <= window.h1 + Rows - 1; ++jIn) {
            const char *row = elementAt(
                window.input, ((x + i) * window.n1 + (y + jIn)) * window.n2 + z - window.h2);
            const int first = static_cast<int>(jIn - window.h1 > 0 ? jIn - window.h1 : 0);
            const int last =
                static_cast<int>(jIn + window.h1 < Rows - 1 ? jIn + window.h1 : Rows - 1);
            InputRow<Sums, Vector, Vectors, Rows, Kernel, 0, 0>::add(
                first, last, sums, row, elementAt(plane, (jIn + window.h1) * width), width);
        }
    }
    const Vector sum = Lane::broadcast(window.kernelSum);
#pragma GCC unroll 4
    for (int q = 0; q < Rows; ++q) {
        char *out = elementAt(window.output, (x * window.n1 + y + q) * window.n2 + z);
        if (keep == Vectors * Lane::count) {
#pragma GCC unroll 16
            for (int b = 0; b < Vectors; ++b) {
                Lane::store(elementAt(out, b * Lane::count), sums[q][b].result(sum));
            }
        } else {
            char results[floatBytes * Vectors * Lane::count];
            for (int b = 0; b < Vectors; ++b) {
                Lane::store(elementAt(results, b * Lane::count), sums[q][b].result(sum));
            }
            std::memcpy(out, results, floatBytes * static_cast<size_t>(keep));
        }
    }
}

// The last `count` voxels of a row group's rows, fewer than a full block: as
// many vectors as cover them, so that short rows cost no more than they need.
template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel>
struct PartialBlock {
    static TARVEX_INLINE void run(const Window &window, int64_t x, int64_t y, int64_t z,
                                  int64_t count) {
        if (count > (Vectors - 1) * Lanes<Vector>::count) {
            voxelRows<Sums, Vector, Vectors, Rows, Kernel>(window, x, y, z, count);
        } else {
            PartialBlock<Sums, Vector, Vectors - 1, Rows, Kernel>::run(window, x, y, z, count);
        }
    }
};

template <template <class> class Sums, class Vector, int Rows, class Kernel>
struct PartialBlock<Sums, Vector, 0, Rows, Kernel> {
    static TARVEX_INLINE void run(const Window &, int64_t, int64_t, int64_t, int64_t) {}
};

// Whether the vectors that cover `left` voxels from z on, in the rows up to
// yLast, read only inside the input array (they read past each row's end).
template <class Vector>
TARVEX_INLINE bool tailReadsInside(const Window &window, int64_t x, int64_t yLast, int64_t z,
                                   int64_t left) {
    constexpr int64_t lanes = Lanes<Vector>::count;
    const int64_t vectors = (left + lanes - 1) / lanes;
    const int64_t lastRead = ((x + window.h0) * window.n1 + (yLast + window.h1)) * window.n2 + z
                             + window.h2 + vectors * lanes;
    return lastRead <= voxelCount(window);
}

// A row group's last voxels go in one partial block when its reads stay
// inside the input array; else (only at the volume's very end) row by row,
// and in the last row voxel by voxel.
template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel>
struct GroupTail {
    static TARVEX_INLINE void run(const Window &window, int64_t x, int64_t y, int64_t z,
                                  int64_t left) {
        if (tailReadsInside<Vector>(window, x, y + Rows - 1, z, left)) {
            PartialBlock<Sums, Vector, Vectors, Rows, Kernel>::run(window, x, y, z, left);
        } else {
            for (int q = 0; q < Rows; ++q) {
                GroupTail<Sums, Vector, Vectors, 1, Kernel>::run(window, x, y + q, z, left);
            }
        }
    }
};

template <template <class> class Sums, class Vector, int Vectors, class Kernel>
struct GroupTail<Sums, Vector, Vectors, 1, Kernel> {
    static TARVEX_INLINE void run(const Window &window, int64_t x, int64_t y, int64_t z,
                                  int64_t left) {
        if (tailReadsInside<Vector>(window, x, y, z, left)) {
            PartialBlock<Sums, Vector, Vectors, 1, Kernel>::run(window, x, y, z, left);
        } else {
            for (const int64_t zEnd = z + left; z < zEnd; ++z) {
                voxelRows<Sums, float, 1, 1, Kernel>(window, x, y, z, 1);
            }
        }
    }
};

// Asks for the input rows that the group at (x + 1, y) will read first, from
// the plane that no output plane before x + 1 has read: they come from main
// memory, and a plane ahead is early enough.
TARVEX_INLINE void prefetchNextPlane(const Window &window, int64_t x, int64_t y, int rows) {
    const int64_t plane = x + window.h0 + 1;
    if (plane >= window.n0) {
        return;
    }
    const int64_t first = y == window.h1 ? 0 : y + window.h1, last = y + window.h1 + rows - 1;
    constexpr int64_t lineBytes = 64;
    const char *p = elementAt(window.input, (plane * window.n1 + first) * window.n2);
    const char *end = elementAt(window.input, (plane * window.n1 + last + 1) * window.n2);
    for (; p < end; p += lineBytes) {
        __builtin_prefetch(p, 0, 2);
    }
}

template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel>
TARVEX_INLINE void rowGroup(const Window &window, int64_t x, int64_t y) {
    prefetchNextPlane(window, x, y, Rows);
    constexpr int64_t step = Vectors * Lanes<Vector>::count;
    const int64_t zEnd = window.n2 - window.h2;
    int64_t z = window.h2;
    for (; z + step <= zEnd; z += step) {
        voxelRows<Sums, Vector, Vectors, Rows, Kernel>(window, x, y, z, step);
    }
    if (z < zEnd) {
        GroupTail<Sums, Vector, Vectors, Rows, Kernel>::run(window, x, y, z, zEnd - z);
    }
}

// Sweeps the interior plane by plane, Rows output rows at a time and the rest
// one by one; within a row group in ascending z, in blocks of Vectors vectors.
template <template <class> class Sums, class Vector, int Vectors, int Rows, class Kernel>
TARVEX_INLINE void sweepRows(const Window &caller) {
    // A copy whose address never escapes: the results are stored through byte
    // pointers, which may alias any memory, so the caller's window would have
    // its fields loaded again after every store.
    const Window window = caller;
    const int64_t yEnd = window.n1 - window.h1;
    for (int64_t x = window.h0; x < window.n0 - window.h0; ++x) {
        int64_t y = window.h1;
        for (; Rows > 1 && y + Rows <= yEnd; y += Rows) {
            rowGroup<Sums, Vector, Vectors, Rows, Kernel>(window, x, y);
        }
        for (; y < yEnd; ++y) {
            rowGroup<Sums, Vector, Vectors, 1, Kernel>(window, x, y);
        }
    }
}

// Enough independent accumulators to hide the latency of the additions, few
// enough to stay in registers beside the loaded vector and the weights; rows
// per group let each load serve several rows. Kernels of ones skip the
// products; the common cubic ones also get their z extent at compile time,
// so that the short loop along z costs nothing. (Fixed extents make weighted
// kernels slower: gcc then keeps every weight of an input row broadcast in
// registers.) Without their multiplications, kernels of ones do one addition
// per load and row, so they take more rows per group and fewer vectors per
// row.
template <template <class> class Sums, class Vector, int Vectors, int Rows>
TARVEX_INLINE void sweepKernels(const Window &window) {
    if (!window.ones) {
        sweepRows<Sums, Vector, Vectors, Rows, KernelShape<0, false>>(window);
        return;
    }
    constexpr int onesVectors = Vectors / 2 > 0 ? Vectors / 2 : 1, onesRows = 4;
    switch (2 * window.h2 + 1) {
        case 3: sweepRows<Sums, Vector, onesVectors, onesRows, KernelShape<3, true>>(window); break;
        case 5: sweepRows<Sums, Vector, onesVectors, onesRows, KernelShape<5, true>>(window); break;
        case 7: sweepRows<Sums, Vector, onesVectors, onesRows, KernelShape<7, true>>(window); break;
        default:
            sweepRows<Sums, Vector, onesVectors, onesRows, KernelShape<0, true>>(window);
            break;
    }
}
