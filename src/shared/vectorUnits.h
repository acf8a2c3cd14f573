// The vector paths of the vectorised families (the moving filters' sweep,
// the engine's Gaussian passes and its lane solver), and which one a call
// takes. Each family is one unit compiled once per path (perPath.h says how),
// whose entry functions overload on OnPath<path>; its dispatch reaches them
// through byPath(chosenPath(...)).
#pragma once

#include <string>
#include <type_traits>

#include "shared/instructionSets.h"

// In ascending width, for comparison. scalar, one voxel at a time, is the
// sweep's alone: the other families take their baseline for it. Builds without
// the x86 dispatch have only scalar and baseline: whatever vector unit the
// target has.
enum class VectorPath { automatic, scalar, baseline, avx2, avx512 };

// The paths that every family has a unit for, widest first: X(path) for each.
// Without the x86 dispatch, the baseline alone: whatever vector unit the
// target has.
#if TARVEX_X86_DISPATCH
#define TARVEX_VECTOR_UNITS(X) X(avx512) X(avx2) X(baseline)
#else
#define TARVEX_VECTOR_UNITS(X) X(baseline)
#endif

// A path as a type: each family's entry functions take one, so that a path
// chosen at run time picks its unit's overload at compile time.
template <VectorPath path>
using OnPath = std::integral_constant<VectorPath, path>;

// call(OnPath<path>{}) where `path` has a unit in every family; any other path
// (scalar, or automatic) takes the family's narrowest unit, `narrowest`: the
// baseline, or the sweep's scalar one.
template <VectorPath narrowest = VectorPath::baseline, class Call>
void byPath(VectorPath path, Call &&call) {
#define TARVEX_CALL_ON(unit)              \
    if (path == VectorPath::unit) {       \
        call(OnPath<VectorPath::unit>{}); \
        return;                           \
    }
    TARVEX_VECTOR_UNITS(TARVEX_CALL_ON)
#undef TARVEX_CALL_ON
    call(OnPath<narrowest>{});
}

// The widest path that both the processor and its operating system support;
// asked of the processor once per process.
VectorPath widestVectorPath();

#ifndef TARVEX_PINNED_PATH
#define TARVEX_PINNED_PATH automatic
#endif
static_assert(TARVEX_X86_DISPATCH
                  || (VectorPath::TARVEX_PINNED_PATH != VectorPath::avx2
                      && VectorPath::TARVEX_PINNED_PATH != VectorPath::avx512),
              "TARVEX_PINNED_PATH=avx2 and avx512 need the x86 dispatch");

// A build for testing pins the path that automatic takes (TARVEX_PINNED_PATH,
// one of VectorPath's names) in the dispatch unit that it compiles with that
// definition, and shares every other object with the other builds: internal
// to each unit, as the pin differs between them.
namespace {

constexpr VectorPath pinnedPath = VectorPath::TARVEX_PINNED_PATH;

// The path of a call that asks for `asked`: automatic takes the pinned path,
// else the widest that the processor supports; a unit built without the x86
// dispatch has only the baseline, whatever the processor.
inline VectorPath chosenPath(VectorPath asked) {
    if (asked != VectorPath::automatic)
        return asked;
    if (pinnedPath != VectorPath::automatic)
        return pinnedPath;
    return TARVEX_X86_DISPATCH ? widestVectorPath() : VectorPath::baseline;
}

}  // namespace

// The path a caller names: "automatic", "baseline", "avx2" or "avx512". Any
// other name, or a path that the processor lacks, throws
// std::invalid_argument, its message led by `argument` (as
// "correlate1d(): arg7").
VectorPath vectorPathNamed(const std::string &name, const std::string &argument);
