// The lane solver on AVX2 registers, only called where the processor has it.
#include "shared/instructionSets.h"

#if TARVEX_X86_DISPATCH
#define TARVEX_TARGET __attribute__((target("avx2")))
#include "engine/laneSolver/solver.h"

TARVEX_TARGET void avx2Lanes(const LaneProblem &problem) {
    if (problem.kept == 12)
        solveAll<Avx2, 2, true>(problem);
    else
        solveAll<Avx2, 2, false>(problem);
}
#endif
