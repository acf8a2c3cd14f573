#include "sweep/sweep.h"
#include "sweep/variants.h"

#if TARVEX_X86_DISPATCH
namespace {

// 16 vector registers, as for SSE2, twice as wide.
template <template <class> class Sums>
__attribute__((target("avx2"))) void avx2(const Window &window) {
    sweepKernels<Sums, Float8, 4 / Sums<float>::accumulators, 2>(window);
}

}  // namespace

const SweepVariant avx2Sweep{avx2<WeightedMean>, avx2<WeightedVariance>};
#endif
