/*
 * Gathers one filter call's pointers, extents and half-widths into a Window, then scans the kernel
 * for its sum and for all-ones weights.
 */
#include "shared/window.h"

#include "shared/unalignedFloats.h"

namespace {

float kernelSum(const char *weights, int64_t count) {
    float sum = 0.0f;
    for (int64_t r = 0; r < count; ++r) {
        sum = sum + loadFloat(weights, r);
    }
    return sum;
}

// +1.0f bit for bit: -1.0f or NaN must still be multiplied.
bool allOnes(const char *weights, int64_t count) {
    for (int64_t r = 0; r < count; ++r) {
        if (loadFloat(weights, r) != 1.0f) {
            return false;
        }
    }
    return true;
}

}  // namespace

Window windowOf(const VolumeView &input, char *output, const VolumeView &kernel) {
    // Kernel extents must be odd: 5 halves to 2 and counts back as 5, but so would 4.
    Window window{
        input.ptr,
        output,
        kernel.ptr,
        input.shape[0],
        input.shape[1],
        input.shape[2],
        kernel.shape[0] / 2,
        kernel.shape[1] / 2,
        kernel.shape[2] / 2,
        0.0f,
        false,
    };
    // Both scans take their length from the half-widths set above.
    window.kernelSum = kernelSum(window.weights, weightCount(window));
    window.ones = allOnes(window.weights, weightCount(window));
    return window;
}
