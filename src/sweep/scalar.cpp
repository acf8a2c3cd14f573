/*
 * Instantiates the row sweep on plain floats, one voxel at a time, for both filters.
 */
#include "sweep/sweep.h"
#include "sweep/variants.h"

namespace {

template <template <class> class Sums>
void scalar(const Window &window) {
    sweepRows<Sums, float, 1, 1, KernelShape<0, false>>(window);
}

}  // namespace

const SweepVariant scalarSweep{scalar<WeightedMean>, scalar<WeightedVariance>};
