#include "argumentChecks.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string describe(const Argument &argument) {
    return std::string(argument.function) + "(): arg" + std::to_string(argument.index) + " ("
           + argument.role + ")";
}

std::string tupleText(const std::vector<pybind11::ssize_t> &values) {
    std::string text = "(";
    for (size_t d = 0; d < values.size(); ++d) {
        text += (d ? ", " : "") + std::to_string(values[d]);
    }
    return text + (values.size() == 1 ? ",)" : ")");
}

std::string shapeText(const pybind11::buffer_info &buffer) { return tupleText(buffer.shape); }

}  // namespace

void requireThreeDimensions(const Argument &argument, const pybind11::buffer_info &buffer) {
    if (buffer.ndim != 3) {
        throw std::invalid_argument(describe(argument) + " must be a 3-dimensional array, but it has "
                                    + std::to_string(buffer.ndim) + " dimension(s), shape "
                                    + shapeText(buffer) + "; reshape it to 3 dimensions, e.g. "
                                    "with numpy.reshape or numpy.atleast_3d");
    }
}

// Axes of extent 1 may carry any stride, and an empty array has no elements
// to address.
void requireContiguous(const Argument &argument, const pybind11::buffer_info &buffer) {
    pybind11::ssize_t expected = static_cast<pybind11::ssize_t>(sizeof(float));
    bool contiguous = true;
    for (pybind11::ssize_t d = buffer.ndim - 1; d >= 0; --d) {
        if (buffer.shape[d] == 0) {
            return;
        }
        if (buffer.shape[d] != 1 && buffer.strides[d] != expected) {
            contiguous = false;
        }
        expected *= buffer.shape[d];
    }
    if (!contiguous) {
        throw std::invalid_argument(describe(argument) + " must be C-contiguous (row-major without "
                                    "gaps), but its float32 array of shape " + shapeText(buffer)
                                    + " has byte strides " + tupleText(buffer.strides)
                                    + ", a strided or Fortran-ordered view; pass "
                                    "numpy.ascontiguousarray(...) of it");
    }
}

void requireOddExtents(const Argument &argument, const pybind11::buffer_info &buffer) {
    for (int d = 0; d < 3; ++d) {
        const int64_t extent = buffer.shape[d];
        if (extent % 2 == 0 || extent > std::numeric_limits<int32_t>::max()) {
            throw std::invalid_argument(describe(argument) + " must have odd extents below 2**31 "
                                        "(1, 3, 5, ...) so that it is centred on each voxel, "
                                        "but its shape is " + shapeText(buffer) + "; pad or crop "
                                        "it to odd extents");
        }
    }
}

// NumPy's conversion hands back the caller's own memory for float32 arrays in
// native byte order; for anything else (another dtype or byte order, a list)
// it makes a fresh array that owns its data. Results written into such a copy
// would be discarded with it. The binding layer moves each converted array
// into the routine's by-value parameter, so a copy is referenced by that
// parameter alone, while an object the caller passed is also held by the
// call's argument tuple.
constexpr Py_ssize_t bindingReferences = 1;

void requireCallersMemory(const Argument &argument, const Volume &array) {
    if (Py_REFCNT(array.ptr()) <= bindingReferences && array.owndata()) {
        throw pybind11::type_error(describe(argument) + " must be a numpy.ndarray of dtype float32 "
                                   "in native byte order, so that the results are written into "
                                   "it; the object passed had to be converted to a temporary "
                                   "copy, which would have received the results and been "
                                   "discarded; allocate it with dtype=numpy.float32, e.g. "
                                   "numpy.zeros(shape, dtype=numpy.float32)");
    }
}

void requireWritable(const Argument &argument, const pybind11::buffer_info &buffer) {
    if (buffer.readonly) {
        throw std::invalid_argument(describe(argument) + " is read-only, so the results cannot be "
                                    "written into it; pass a writable array, e.g. a copy made "
                                    "with numpy.array(...)");
    }
}

void requireElements(const Argument &argument, const pybind11::buffer_info &buffer, int64_t count,
                     const char *source, const char *like) {
    if (buffer.size < count) {
        throw std::invalid_argument(describe(argument) + " holds " + std::to_string(buffer.size)
                                    + " elements (shape " + shapeText(buffer) + "), fewer than the "
                                    + std::to_string(count) + " of " + source + "; allocate it "
                                    "with the same shape, e.g. numpy.zeros_like(" + like
                                    + ", dtype=numpy.float32)");
    }
}
