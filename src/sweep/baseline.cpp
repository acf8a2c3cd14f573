#include "sweep/sweep.h"
#include "sweep/variants.h"

namespace {

// 16 vector registers: 4 accumulators per row beside the loaded vector and
// the weights, 2 rows per group.
template <template <class> class Sums>
void baseline(const Window &window) {
    sweepKernels<Sums, Float4, 4 / Sums<float>::accumulators, 2>(window);
}

}  // namespace

const SweepVariant baselineSweep{baseline<WeightedMean>, baseline<WeightedVariance>};
