// The only unit compiled once per pinned build (TARVEX_SWEEP): the sweeps
// themselves are the same objects in every build of the module.

#include "sweep/dispatch.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "instructionSets.h"
#include "sweep/variants.h"
#include "unalignedFloats.h"
#include "vectorUnits.h"

namespace {

#ifndef TARVEX_SWEEP
#define TARVEX_SWEEP automatic
#endif
// In ascending width, for comparison.
enum class SweepPath { automatic, scalar, baseline, avx2, avx512 };
// Builds for testing may pin the path that the processor would choose.
constexpr SweepPath pinnedPath = SweepPath::TARVEX_SWEEP;
static_assert(TARVEX_X86_DISPATCH
                  || (pinnedPath != SweepPath::avx2 && pinnedPath != SweepPath::avx512),
              "TARVEX_SWEEP=avx2 and avx512 need the x86 dispatch");

// The generic build keeps its baseline sweep on any processor.
SweepPath supportedSweep() {
#if TARVEX_X86_DISPATCH
    switch (widestVectorUnit()) {
        case VectorUnit::avx512: return SweepPath::avx512;
        case VectorUnit::avx2: return SweepPath::avx2;
        default: return SweepPath::baseline;
    }
#else
    return SweepPath::baseline;
#endif
}

bool overlaps(const char *a, int64_t aCount, const char *b, int64_t bCount) {
    const auto a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + floatBytes * static_cast<uint64_t>(bCount)
           && b0 < a0 + floatBytes * static_cast<uint64_t>(aCount);
}

// Vector sweeps read many windows before writing their results, so an output
// that overlaps the input or the kernel takes the voxel-by-voxel sweep, which
// keeps the sweep order's meaning.
SweepPath pathFor(const Window &window) {
    const int64_t voxels = voxelCount(window);
    if (overlaps(window.output, voxels, window.input, voxels)
        || overlaps(window.output, voxels, window.weights, weightCount(window))) {
        return SweepPath::scalar;
    }
    return pinnedPath == SweepPath::automatic ? supportedSweep() : pinnedPath;
}

}  // namespace

void sweepAverage(const Window &window) {
    switch (pathFor(window)) {
#if TARVEX_X86_DISPATCH
        case SweepPath::avx512: return avx512Average(window);
        case SweepPath::avx2: return avx2Average(window);
#endif
        case SweepPath::baseline: return baselineAverage(window);
        default: return scalarAverage(window);
    }
}

void sweepVariance(const Window &window) {
    switch (pathFor(window)) {
#if TARVEX_X86_DISPATCH
        case SweepPath::avx512: return avx512Variance(window);
        case SweepPath::avx2: return avx2Variance(window);
#endif
        case SweepPath::baseline: return baselineVariance(window);
        default: return scalarVariance(window);
    }
}

// A build pinned to a wider instruction set than the processor has would die
// of an illegal instruction. Every AVX-512 processor also has AVX2.
void requirePinnedSweepSupported(const char *function) {
    const char *name = pinnedPath == SweepPath::avx512 ? "AVX-512"
                       : pinnedPath == SweepPath::avx2 ? "AVX2"
                                                       : nullptr;
    if (name == nullptr || supportedSweep() >= pinnedPath) {
        return;
    }
    throw std::runtime_error(std::string(function) + "(): this build of tarvex has its moving "
                             "filters pinned to " + name + " (for testing), but this processor "
                             "does not support " + name + " or its operating system does not "
                             "enable it, so the call would end in an illegal instruction; use "
                             "a build with the automatic choice (the release wheel, or "
                             "TARVEX_SWEEP=automatic), which takes the widest instruction set "
                             "that the processor has");
}
