// The engine's binding of the 1-D passes of the Hessian's Gaussian
// derivatives, to which tarvex_dask gives SciPy's own weights.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "engine/arrays.h"
#include "engine/bindings.h"
#include "engine/passes/correlate.h"
#include "engine/refusals.h"
#include "engine/withoutLock.h"

namespace py = pybind11;

namespace {

// Checks in place: the handle float32Array returns is dropped because only its dtype refusal is
// wanted, and the caller goes on using its own array.
void requireFloat32Volume(const py::array &array, const char *argument, bool written) {
    float32Array("correlate1d", array, argument);
    if (array.ndim() != 3 || !(array.flags() & py::array::c_style))
        throw refused("correlate1d", argument, "must be a 3-D C-contiguous array");
    if (written && !array.writeable())
        throw refused("correlate1d", argument, "must be writable");
}

}  // namespace

void correlate1d(const py::array &input, const py::array &output, const py::array &weights,
                 int axis, int mode, double constantValue, int64_t first, const std::string &path) {
    requireFloat32Volume(input, "arg0", false);
    requireFloat32Volume(output, "arg1", true);
    // The axis has to be in range before it indexes any shape below.
    if (axis < 0 || axis > 2)
        throw refused("correlate1d", "arg3", "must be an axis, 0, 1 or 2");
    const int64_t kept = output.ndim() == 3 ? output.shape(axis) : 0;
    // The output covers positions first to first + kept - 1 of the input's axis. With 100 input
    // positions and first = 10, an output of 90 fits exactly, while one of 91 would end at 101 and
    // is refused.
    if (first < 0 || first + kept > input.shape(axis)) {
        throw refused("correlate1d", "arg6",
                      "and arg1's extent along the axis must lie within arg0");
    }
    for (int a = 0; a < 3; ++a) {
        if (a != axis && input.shape(a) != output.shape(a)) {
            throw refused("correlate1d", "arg1", "must have the shape of arg0 across the axis");
        }
    }
    if (overlap(output, input))
        throw refused("correlate1d", "arg1", "must not share memory with arg0; pass another array");
    const auto *in = static_cast<const char *>(input.data());
    auto *out = static_cast<char *>(const_cast<void *>(output.data()));
    // The dimension test comes first, so that shape(0) is only asked of an array that has that
    // axis.
    if (weights.ndim() != 1 || weights.shape(0) < 1 || !py::isinstance<py::array_t<double>>(weights)
        || !(weights.flags() & py::array::c_style)) {
        throw refused("correlate1d", "arg2",
                      "must be a contiguous 1-D float64 array of at least one weight");
    }
    if (mode < 0 || mode > 6)
        throw refused("correlate1d", "arg4", "must be SciPy's extension code, 0 to 6");
    // The value must survive the trip to float32 and back: 0.5 does, 0.1 does not. Written as a
    // negated equality, the test also refuses NaN, which never equals itself.
    if (!(static_cast<double>(static_cast<float>(constantValue)) == constantValue)) {
        throw refused("correlate1d", "arg5", "must be a float32 value");
    }
    const int64_t shape[3] = {input.shape(0), input.shape(1), input.shape(2)};
    const auto *kernel = static_cast<const double *>(weights.data());
    const int64_t count = weights.shape(0);
    // Pointers, extents and count were taken out of the arrays beforehand, so the lambda touches
    // no Python object while the lock is released.
    computeWithoutLock([&] {
        const VectorPath named = vectorPathNamed(path, "correlate1d(): arg7");
        correlateAxis(reinterpret_cast<const float *>(in), reinterpret_cast<float *>(out), shape,
                      axis, first, kept, kernel, count, mode, constantValue, named);
    });
}
