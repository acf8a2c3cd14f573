// Which instruction sets the vector code (the sweep, the passes and the lane
// solver) is built for. On x86 every variant up to AVX-512 is compiled, each
// for its own target (perPath.h), and one is chosen at run time
// (vectorUnits.h); other processors, and x86 builds with
// TARVEX_X86_DISPATCH=0, which test that configuration, keep the generic
// vector code and the scalar one.
#pragma once

// Inlined into each instruction-set variant, which compiles it for its own
// vector width.
#define TARVEX_INLINE inline __attribute__((always_inline))

#ifndef TARVEX_X86_DISPATCH
#if defined(__x86_64__) || defined(__i386__)
#define TARVEX_X86_DISPATCH 1
#else
#define TARVEX_X86_DISPATCH 0
#endif
#endif

#if TARVEX_X86_DISPATCH && !defined(__x86_64__) && !defined(__i386__)
#error "TARVEX_X86_DISPATCH=1 needs an x86 target"
#endif

// The compiler's generic vectors: SSE2, AVX2 and AVX-512 registers on x86,
// whatever vector unit the target has elsewhere.
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));
