// The lane solver on AVX-512 registers. Everything defined here is built for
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
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC's own intrinsics start from _mm512_undefined_pd(), which it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define TARVEX_LANES_AVX512
#include "laneSolver/solver.h"

void avx512Lanes(const LaneProblem &problem) {
    if (problem.kept == 12)
        solveAll<Avx512, 2, true>(problem);
    else
        solveAll<Avx512, 2, false>(problem);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#endif
