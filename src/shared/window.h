// The window geometry that both moving filters share: the kernel centred on
// each voxel, its half-widths, its sum, and the interior region of voxels
// whose whole window lies inside the volume.
#pragma once

#include <cstdint>

#include "shared/volumeView.h"

struct Window {
    const char *input;    // element (0, 0, 0) of the input volume
    char *output;         // element (0, 0, 0) of the output volume
    const char *weights;  // the kernel's weights in memory order
    int64_t n0, n1, n2;   // volume extents, slowest axis first
    int64_t h0, h1, h2;   // kernel half-widths: kernel extent = 2h + 1
    float kernelSum;      // left-to-right float32 sum of the weights
    bool ones;            // every weight exactly 1.0f
};

Window windowOf(const VolumeView &input, char *output, const VolumeView &kernel);

inline int64_t weightCount(const Window &window) {
    return (2 * window.h0 + 1) * (2 * window.h1 + 1) * (2 * window.h2 + 1);
}

inline int64_t voxelCount(const Window &window) { return window.n0 * window.n1 * window.n2; }

// A kernel longer than the volume along any axis leaves no voxel to write.
inline bool hasInterior(const Window &window) {
    return window.n0 > 2 * window.h0 && window.n1 > 2 * window.h1 && window.n2 > 2 * window.h2;
}
