/*
 * Builds the moving filters' sweeps for AVX-512, on vectors of sixteen floats.
 */
#include "shared/instructionSets.h"

#if TARVEX_X86_DISPATCH
#define TARVEX_TARGET __attribute__((target("avx512f")))
#include "shared/sweep/sweep.h"
#include "shared/sweep/variants.h"

namespace {

// 32 vector registers: 8 accumulators per row, 3 rows per group.
template <template <class> class Sums>
TARVEX_INLINE TARVEX_TARGET void avx512(const Window &window) {
    // The 3 rows hold for weighted kernels; sweepKernels gives kernels of ones 4 rows and half the
    // vectors.
    sweepKernels<Sums, Float16, 8 / Sums<float>::accumulators, 3>(window);
}

}  // namespace

TARVEX_TARGET void avx512Variance(const Window &window) { avx512<WeightedVariance>(window); }

TARVEX_TARGET void avx512Average(const Window &window) { avx512<WeightedMean>(window); }
#endif
