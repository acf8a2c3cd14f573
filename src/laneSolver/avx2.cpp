// The lane solver on AVX2 registers. Everything defined here is built for
// that instruction set and is only called where the processor has it; the
// headers outside the region are included first, so that no inline function
// they define is compiled for it.
#include <cstdint>
#include <cstring>

#include "instructionSets.h"
#include "laneSolver/laneSolver.h"

#if TARVEX_X86_DISPATCH
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#define TARVEX_LANES_AVX2
#include "laneSolver/solver.h"

void avx2Lanes(const LaneProblem &problem) {
    if (problem.kept == 12)
        solveAll<Avx2, 2, true>(problem);
    else
        solveAll<Avx2, 2, false>(problem);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
