/*
 * Sweeps one voxel at a time, storing each result before the next window is read.
 */
#define TARVEX_TARGET
#include "shared/sweep/sweep.h"
#include "shared/sweep/variants.h"

TARVEX_TARGET void scalarAverage(const Window &window) {
    sweepRows<WeightedMean, float, 1, 1, KernelShape<0, false>>(window);
}

TARVEX_TARGET void scalarVariance(const Window &window) {
    sweepRows<WeightedVariance, float, 1, 1, KernelShape<0, false>>(window);
}
