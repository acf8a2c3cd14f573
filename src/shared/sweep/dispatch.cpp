// The only unit compiled once per pinned build (TARVEX_PINNED_PATH): the
// sweeps themselves are the same objects in every build of the module.

#include "shared/sweep/dispatch.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "shared/instructionSets.h"
#include "shared/overlap.h"
#include "shared/sweep/variants.h"
#include "shared/unalignedFloats.h"
#include "shared/vectorUnits.h"

namespace {

// Vector sweeps read many windows before writing their results, so an output
// that overlaps the input or the kernel takes the voxel-by-voxel sweep, which
// keeps the sweep order's meaning.
VectorPath pathFor(const Window &window) {
    const uint64_t volumeBytes = floatBytes * static_cast<uint64_t>(voxelCount(window));
    const uint64_t kernelBytes = floatBytes * static_cast<uint64_t>(weightCount(window));
    if (bytesOverlap(window.output, volumeBytes, window.input, volumeBytes)
        || bytesOverlap(window.output, volumeBytes, window.weights, kernelBytes)) {
        return VectorPath::scalar;
    }
    return chosenPath(VectorPath::automatic);
}

}  // namespace

void sweepAverage(const Window &window) {
    byPath<VectorPath::scalar>(pathFor(window), [&](auto unit) { averageOn(window, unit); });
}

void sweepVariance(const Window &window) {
    byPath<VectorPath::scalar>(pathFor(window), [&](auto unit) { varianceOn(window, unit); });
}

// A build pinned to a wider instruction set than the processor has would die
// of an illegal instruction. Every AVX-512 processor also has AVX2.
void requirePinnedSweepSupported(const char *function) {
    if (pinnedPath <= widestVectorPath()) {
        return;
    }
    const char *name = pinnedPath == VectorPath::avx512 ? "AVX-512" : "AVX2";
    throw std::runtime_error(std::string(function) + "(): this build of tarvex has its moving "
                             "filters pinned to " + name + " (for testing), but this processor "
                             "does not support " + name + " or its operating system does not "
                             "enable it, so the call would end in an illegal instruction; use "
                             "a build with the automatic choice (the release wheel, or "
                             "TARVEX_SWEEP=automatic), which takes the widest instruction set "
                             "that the processor has");
}
