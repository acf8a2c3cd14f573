/*
 * Instantiates the shared pass kernels for AVX-512F, as passOn with Double8.
 */
#include "shared/instructionSets.h"

#if TARVEX_X86_DISPATCH
#define TARVEX_TARGET __attribute__((target("avx512f")))
#include "engine/passes/kernels.h"

TARVEX_TARGET void avx512Pass(const Pass &pass) { passOn<Double8>(pass); }
#endif
