// The lane solver on AVX-512 registers, only called where the processor has it.
#include "shared/instructionSets.h"

#if TARVEX_X86_DISPATCH
#define TARVEX_TARGET __attribute__((target("avx512f")))
// GCC's own intrinsics start from _mm512_undefined_pd(), which it then warns of.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "engine/laneSolver/solver.h"

TARVEX_TARGET void avx512Lanes(const LaneProblem &problem) {
    if (problem.kept == 12)
        solveAll<Avx512, 2, true>(problem);
    else
        solveAll<Avx512, 2, false>(problem);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
