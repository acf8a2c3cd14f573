// SSE2 on x86-64, which every x86-64 processor has; one lane elsewhere.
#define TARVEX_TARGET
#include "engine/laneSolver/solver.h"

#if TARVEX_X86_DISPATCH
#define TARVEX_LANE_UNIT Sse2
#else
#define TARVEX_LANE_UNIT OneLane
#endif

// Two groups interleaved: one step's divide and square root chain of each
// group overlaps the other's.
TARVEX_TARGET void baselineLanes(const LaneProblem &problem) {
    if (problem.kept == 12)
        solveAll<TARVEX_LANE_UNIT, 2, true>(problem);
    else
        solveAll<TARVEX_LANE_UNIT, 2, false>(problem);
}
