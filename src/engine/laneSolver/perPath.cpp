// The lane solver on one path, TARVEX_UNIT_PATH: compiled once per path
// (perPath.h), and only called where the processor has it.
#include "shared/perPath.h"

#if TARVEX_UNIT_BUILT
#include "engine/laneSolver/solver.h"

namespace {

// Per path, the arithmetic of its hardware vector (vectors.h): SSE2 on x86-64, which every
// x86-64 processor has; one lane elsewhere.
template <VectorPath path>
struct LaneUnit;
#if TARVEX_X86_DISPATCH
template <>
struct LaneUnit<VectorPath::baseline> {
    using Type = Sse2;
};
template <>
struct LaneUnit<VectorPath::avx2> {
    using Type = Avx2;
};
template <>
struct LaneUnit<VectorPath::avx512> {
    using Type = Avx512;
};
#else
template <>
struct LaneUnit<VectorPath::baseline> {
    using Type = OneLane;
};
#endif

}  // namespace

// Two groups interleaved: one step's divide and square root chain of each
// group overlaps the other's.
TARVEX_TARGET void solveOn(const LaneProblem &problem, UnitPath) {
    using Lanes = LaneUnit<unitPath>::Type;
    if (problem.kept == 12)
        solveAll<Lanes, 2, true>(problem);
    else
        solveAll<Lanes, 2, false>(problem);
}
#endif
