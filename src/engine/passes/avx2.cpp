/*
 * Instantiates the shared pass kernels for AVX2, as passOn with Double4.
 */
#include "shared/instructionSets.h"

#if TARVEX_X86_DISPATCH
#define TARVEX_TARGET __attribute__((target("avx2")))
#include "engine/passes/kernels.h"

TARVEX_TARGET void avx2Pass(const Pass &pass) { passOn<Double4>(pass); }
#endif
