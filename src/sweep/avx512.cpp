#include "sweep/sweep.h"
#include "sweep/variants.h"

#if TARVEX_X86_DISPATCH
namespace {

// 32 vector registers: 8 accumulators per row, 3 rows per group.
template <template <class> class Sums>
__attribute__((target("avx512f"))) void avx512(const Window &window) {
    sweepKernels<Sums, Float16, 8 / Sums<float>::accumulators, 3>(window);
}

}  // namespace

const SweepVariant avx512Sweep{avx512<WeightedMean>, avx512<WeightedVariance>};
#endif
