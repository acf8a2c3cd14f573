// Results are reproducible only under IEEE-754 arithmetic as the language
// defines it: rounding to nearest, ties to even, with subnormal inputs and
// results kept. A caller, or a library built with fast-math when it loaded,
// may have left another rounding mode, flush-to-zero or denormals-are-zero
// set for the thread, or unmasked an exception, which would turn a NaN voxel
// into a crash. Each call therefore computes in the default mode and gives
// the caller's mode back when it returns or raises.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

template <class Compute>
void inDefaultFloatingPoint(Compute &&compute) {
#if defined(__x86_64__) || defined(__i386__)
    // float and double arithmetic both run in SSE here: MXCSR alone governs
    // them. 0x1f80: every exception masked, round to nearest, FTZ and DAZ off.
    const unsigned callers = _mm_getcsr();
    _mm_setcsr(0x1f80);
    try {
        compute();
    } catch (...) {
        _mm_setcsr(callers);
        throw;
    }
    _mm_setcsr(callers);
#else
    std::fenv_t callers;
    std::feholdexcept(&callers);
    std::fesetenv(FE_DFL_ENV);
    try {
        compute();
    } catch (...) {
        std::fesetenv(&callers);
        throw;
    }
    std::fesetenv(&callers);
#endif
}
