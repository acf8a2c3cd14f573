/*
 * Builds the moving filters' sweeps for AVX2, on vectors of eight floats.
 */
#include "shared/instructionSets.h"

#if TARVEX_X86_DISPATCH
#define TARVEX_TARGET __attribute__((target("avx2")))
#include "shared/sweep/sweep.h"
#include "shared/sweep/variants.h"

namespace {

// 16 vector registers, as for SSE2, twice as wide.
template <template <class> class Sums>
TARVEX_INLINE TARVEX_TARGET void avx2(const Window &window) {
    // With two accumulators per voxel, 4 / 2 = 2 vectors make a weighted block 16 voxels long.
    sweepKernels<Sums, Float8, 4 / Sums<float>::accumulators, 2>(window);
}

}  // namespace

TARVEX_TARGET void avx2Average(const Window &window) { avx2<WeightedMean>(window); }

TARVEX_TARGET void avx2Variance(const Window &window) { avx2<WeightedVariance>(window); }
#endif
