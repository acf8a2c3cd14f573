// The pass on one path, TARVEX_UNIT_PATH: compiled once per path
// (perPath.h).
#include "shared/perPath.h"

#if TARVEX_UNIT_BUILT
#include "engine/passes/kernels.h"

namespace {

// Per path, its vector of doubles: SSE2's two on x86-64, elsewhere whatever
// vector unit the target has.
template <VectorPath path>
struct Doubles;
template <>
struct Doubles<VectorPath::baseline> {
    using Vector = Double2;
};
#if TARVEX_X86_DISPATCH
template <>
struct Doubles<VectorPath::avx2> {
    using Vector = Double4;
};
template <>
struct Doubles<VectorPath::avx512> {
    using Vector = Double8;
};
#endif

}  // namespace

TARVEX_TARGET void correlateOn(const Pass &pass, UnitPath) {
    passOn<Doubles<unitPath>::Vector>(pass);
}
#endif
