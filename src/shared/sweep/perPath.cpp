// The sweep on one path, TARVEX_UNIT_PATH: compiled once per path
// (perPath.h).
#include "shared/perPath.h"

#if TARVEX_UNIT_BUILT
#include "shared/sweep/sweep.h"
#include "shared/sweep/variants.h"

namespace {

// Per path: its vectors, the accumulators per row and the rows per group.
// The baseline, SSE2 on x86-64 (elsewhere whatever vector unit the target
// has): 16 vector registers, 4 accumulators per row beside the loaded vector
// and the weights, 2 rows per group.
template <template <class> class Sums>
TARVEX_INLINE TARVEX_TARGET void sweepOn(const Window &window, OnPath<VectorPath::baseline>) {
    sweepKernels<Sums, Float4, 4 / Sums<float>::accumulators, 2>(window);
}

// 16 vector registers, as for SSE2, twice as wide.
template <template <class> class Sums>
TARVEX_INLINE TARVEX_TARGET void sweepOn(const Window &window, OnPath<VectorPath::avx2>) {
    sweepKernels<Sums, Float8, 4 / Sums<float>::accumulators, 2>(window);
}

// 32 vector registers: 8 accumulators per row, 3 rows per group.
template <template <class> class Sums>
TARVEX_INLINE TARVEX_TARGET void sweepOn(const Window &window, OnPath<VectorPath::avx512>) {
    sweepKernels<Sums, Float16, 8 / Sums<float>::accumulators, 3>(window);
}

// One voxel at a time, whatever the kernel.
template <template <class> class Sums>
TARVEX_INLINE TARVEX_TARGET void sweepOn(const Window &window, OnPath<VectorPath::scalar>) {
    sweepRows<Sums, float, 1, 1, KernelShape<0, false>>(window);
}

}  // namespace

TARVEX_TARGET void averageOn(const Window &window, UnitPath unit) {
    sweepOn<WeightedMean>(window, unit);
}

TARVEX_TARGET void varianceOn(const Window &window, UnitPath unit) {
    sweepOn<WeightedVariance>(window, unit);
}
#endif
