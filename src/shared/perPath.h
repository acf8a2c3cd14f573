// What a family's unit compiled for one vector path knows of that path. Each
// family (the sweep, the passes, the lane solver) has one such unit,
// perPath.cpp, which CMake compiles once per path with TARVEX_UNIT_PATH
// naming it (one of VectorPath's names): it includes this header first, then
// its kernel header, and defines its entry functions for OnPath<unitPath>,
// with TARVEX_TARGET. Every path is compiled on every machine; only the call
// chooses between them (vectorUnits.h).
#pragma once

#include "shared/instructionSets.h"
#include "shared/vectorUnits.h"

// Alone (make lint compiles each header so), the baseline's.
#ifndef TARVEX_UNIT_PATH
#define TARVEX_UNIT_PATH baseline
#endif

constexpr VectorPath unitPath = VectorPath::TARVEX_UNIT_PATH;
using UnitPath = OnPath<unitPath>;

#define TARVEX_PASTE_(a, b) a##b
#define TARVEX_PASTE(a, b) TARVEX_PASTE_(a, b)

// The path's target attribute, which the unit's entry functions and every
// kernel function that calls the instruction set's own operations
// (intrinsics, pinned assembly) carry, as those inline only into functions of
// their target; the generic vectors' operations (instructionSets.h) inline
// into any, compiled for the caller's target. No shared header uses it, so
// that no inline function that baseline code may also link is compiled for a
// wider instruction set.
#define TARVEX_TARGET_OF_scalar
#define TARVEX_TARGET_OF_baseline
#define TARVEX_TARGET_OF_avx2 __attribute__((target("avx2")))
#define TARVEX_TARGET_OF_avx512 __attribute__((target("avx512f")))
#define TARVEX_TARGET TARVEX_PASTE(TARVEX_TARGET_OF_, TARVEX_UNIT_PATH)

// Whether this build has the path: the x86 ones only with the x86 dispatch.
// A unit of a path the build lacks compiles to nothing.
#define TARVEX_X86_ONLY_scalar 0
#define TARVEX_X86_ONLY_baseline 0
#define TARVEX_X86_ONLY_avx2 1
#define TARVEX_X86_ONLY_avx512 1
#define TARVEX_UNIT_BUILT (TARVEX_X86_DISPATCH || !TARVEX_PASTE(TARVEX_X86_ONLY_, TARVEX_UNIT_PATH))
