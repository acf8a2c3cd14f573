// SSE2 on x86-64, which every x86-64 processor has; one lane elsewhere.
#include <cstdint>
#include <cstring>

#include "instructionSets.h"

#if TARVEX_X86_DISPATCH
#include <emmintrin.h>
#define TARVEX_LANES_SSE2
#define TARVEX_LANE_UNIT Sse2
#else
#define TARVEX_LANE_UNIT OneLane
#endif

#include "laneSolver/solver.h"

// Two groups interleaved: one step's divide and square root chain of each
// group overlaps the other's.
void baselineLanes(const LaneProblem &problem) {
    if (problem.kept == 12)
        solveAll<TARVEX_LANE_UNIT, 2, true>(problem);
    else
        solveAll<TARVEX_LANE_UNIT, 2, false>(problem);
}
