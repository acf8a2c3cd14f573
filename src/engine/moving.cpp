// The engine's binding of the moving filters: tarvex's own window and sweeps,
// so the bits are tarvex.average's and tarvex.variance's, computed without
// the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>

#include "engine/arrays.h"
#include "engine/bindings.h"
#include "engine/refusals.h"
#include "engine/withoutLock.h"
#include "shared/sweep/dispatch.h"
#include "shared/volumeView.h"
#include "shared/window.h"

namespace py = pybind11;

namespace {

// Writes a shape as Python prints a tuple: (2, 3, 4), but (5,) for one dimension and () for none.
std::string shapeText(const py::array &array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d)
        text += (d ? ", " : "") + std::to_string(array.shape(d));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// Checks one argument and returns the array, or throws a refusal naming the function and argument.
// The dimensions come first because the callers go on to read three extents; `written` adds the
// check that only an output needs.
py::array float32Volume(const char *function, const py::handle given, const char *argument,
                        bool written) {
    const py::array array = float32Array(function, given, argument);
    if (array.ndim() != 3) {
        throw refused(
            function, argument,
            "must be 3-D, but its shape is " + shapeText(array) + "; reshape it to 3 dimensions");
    }
    // viewOf passes on a pointer and extents but no strides, so any other layout would be read in
    // the wrong order.
    if (!(array.flags() & py::array::c_style) || !(array.flags() & alignedFlag)) {
        throw refused(function, argument,
                      "must be C-contiguous and aligned; pass a copy, "
                      "numpy.array(x, numpy.float32, order=\"C\")");
    }
    if (written && !array.writeable()) {
        throw refused(function, argument,
                      "must be writable; pass an array of your own, e.g. "
                      "numpy.zeros(input.shape, numpy.float32)");
    }
    return array;
}

// The view borrows the array's memory, so the array must outlive it. The const is cast away for
// the view's pointer type even when the array is only read, so writability has to be checked
// beforehand.
VolumeView viewOf(const py::array &array) {
    return VolumeView{static_cast<char *>(const_cast<void *>(array.data())),
                      {array.shape(0), array.shape(1), array.shape(2)}};
}

// Makes every check first, with the interpreter lock held, so a refusal leaves the output
// unwritten; only then does it run `sweep` without the lock.
void movingFilter(const char *function, void (*sweep)(const Window &), const py::object &input,
                  const py::object &output, const py::object &kernel) {
    const py::array in = float32Volume(function, input, "input", false);
    const py::array out = float32Volume(function, output, "output", true);
    for (int d = 0; d < 3; ++d) {
        if (out.shape(d) != in.shape(d)) {
            throw refused(function, "output",
                          "must have the input's shape " + shapeText(in) + ", but its shape is "
                              + shapeText(out) + "; pass an array of the input's shape");
        }
    }
    const py::array weights = float32Volume(function, kernel, "kernel", false);
    for (int d = 0; d < 3; ++d) {
        // Zero is even, so an empty kernel is refused here too. The second test keeps each extent
        // within int32_t, at most 2147483647.
        if (weights.shape(d) % 2 == 0 || weights.shape(d) > std::numeric_limits<int32_t>::max()) {
            throw refused(function, "kernel",
                          "must have odd extents below 2**31 (1, 3, 5, ...) so that it is "
                          "centred on each voxel, but its shape is "
                              + shapeText(weights) + "; pad or crop it to odd extents");
        }
    }
    // tarvex would take its voxel-by-voxel sweep for these; tarvex_dask never
    // passes them, so they are refused rather than computed many times slower.
    if (overlap(out, in)) {
        throw refused(function, "output",
                      "must not share memory with the input; pass another array");
    }
    if (overlap(out, weights)) {
        throw refused(function, "output",
                      "must not share memory with the kernel; pass another array");
    }
    // The views are taken while the lock is still held, since they read the Python arrays; in, out
    // and weights stay in scope and keep the memory alive during the sweep.
    const VolumeView inputView = viewOf(in), kernelView = viewOf(weights);
    char *const outputStart = viewOf(out).ptr;
    // As tarvex: the kernel's sum too is taken in the default mode.
    computeWithoutLock([&] {
        // When the window has no interior the sweep is skipped and no error is raised.
        const Window window = windowOf(inputView, outputStart, kernelView);
        if (hasInterior(window))
            sweep(window);
    });
}

}  // namespace

// The two entry points differ only in the sweep and in the name that refusals report.
void movingAverage(const py::object &input, const py::object &output, const py::object &kernel) {
    movingFilter("average", sweepAverage, input, output, kernel);
}

void movingVariance(const py::object &input, const py::object &output, const py::object &kernel) {
    movingFilter("variance", sweepVariance, input, output, kernel);
}
