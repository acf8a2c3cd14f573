// The two moving filters: their arguments checked, the window geometry taken
// from them, and the sweep that writes each interior voxel. Both differ only
// in what each voxel accumulates (voxelSums.h).
//
// Every operation on element values is a float32 operation rounded before the
// next one uses it, and each voxel's sums run strictly in window order: the
// results are reproducible to the bit.

#include "argumentChecks.h"
#include "filters.h"
#include "rowMajor.h"
#include "shared/defaultFloatMode.h"
#include "shared/sweep/dispatch.h"
#include "shared/volumeView.h"
#include "shared/window.h"

namespace {

void movingFilter(const char *function, const Volume &given, const Volume &output,
                  const Volume &givenKernel, void (*sweep)(const Window &)) {
    requirePinnedSweepSupported(function);
    const Argument inputArg{function, 0, "input volume"};
    const Argument outputArg{function, 1, "output volume"};
    const Argument kernelArg{function, 2, "kernel"};
    requireCallersMemory(outputArg, output);

    const pybind11::buffer_info givenBuffer = given.request();
    const pybind11::buffer_info outputBuffer = output.request();
    const pybind11::buffer_info givenKernelBuffer = givenKernel.request();
    requireThreeDimensions(inputArg, givenBuffer);
    requireWritable(outputArg, outputBuffer);
    requireContiguous(outputArg, outputBuffer);
    requireElements(outputArg, outputBuffer, givenBuffer.size, "the input volume", "input");
    requireThreeDimensions(kernelArg, givenKernelBuffer);
    requireOddExtents(kernelArg, givenKernelBuffer);

    // Copied only once their extents are sound: a broadcast kernel of 2**31
    // planes is refused, not copied.
    const Volume input = rowMajor(given), kernel = rowMajor(givenKernel);
    const pybind11::buffer_info inputBuffer = input.request();
    const pybind11::buffer_info kernelBuffer = kernel.request();
    inDefaultFloatingPoint([&] {
        const Window window =
            windowOf(viewOf(inputBuffer), viewOf(outputBuffer).ptr, viewOf(kernelBuffer));
        if (hasInterior(window)) {
            sweep(window);
        }
    });
}

}  // namespace

void average(Volume input, Volume output, Volume kernel) {
    movingFilter("average", input, output, kernel, sweepAverage);
}

void variance(Volume input, Volume output, Volume kernel) {
    movingFilter("variance", input, output, kernel, sweepVariance);
}
