#define TARVEX_TARGET
#include "shared/sweep/sweep.h"
#include "shared/sweep/variants.h"

namespace {

// 16 vector registers: 4 accumulators per row beside the loaded vector and
// the weights, 2 rows per group.
template <template <class> class Sums>
TARVEX_INLINE TARVEX_TARGET void baseline(const Window &window) {
    sweepKernels<Sums, Float4, 4 / Sums<float>::accumulators, 2>(window);
}

}  // namespace

TARVEX_TARGET void baselineAverage(const Window &window) { baseline<WeightedMean>(window); }

TARVEX_TARGET void baselineVariance(const Window &window) { baseline<WeightedVariance>(window); }
