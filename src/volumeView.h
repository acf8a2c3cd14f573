// Direct access to a float32 array argument, and the checks that keep every
// access inside the memory the caller handed over. A refusal is raised before
// any element is written, and names the function, the argument and the remedy.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

// NumPy accepts float32 arrays at any address (a buffer at an odd offset,
// chunks received over a network), so arrays are held by byte pointers and
// their elements read and written through memcpy: a plain unaligned move. A
// float* to a misaligned address is itself undefined, and compilers assume
// such pointers aligned.
constexpr int64_t floatBytes = sizeof(float);

// Element i of the float32 array that starts at `base`.
inline const char *elementAt(const char *base, int64_t i) { return base + i * floatBytes; }
inline char *elementAt(char *base, int64_t i) { return base + i * floatBytes; }

inline float loadFloat(const char *base, int64_t i = 0) {
    float v;
    std::memcpy(&v, elementAt(base, i), sizeof v);
    return v;
}

inline void storeFloat(char *base, int64_t i, float v) {
    std::memcpy(elementAt(base, i), &v, sizeof v);
}

struct VolumeView {
    char *ptr;         // element (0, 0, 0), at any alignment
    int64_t shape[3];  // slowest axis first; unused extents are 0
};

// Names an argument in messages, e.g. "average(): arg1 (output volume)".
struct Argument {
    const char *function;
    int index;
    const char *role;
};

inline std::string describe(const Argument &a) {
    return std::string(a.function) + "(): arg" + std::to_string(a.index) + " (" + a.role + ")";
}

inline std::string tupleText(const std::vector<pybind11::ssize_t> &values) {
    std::string text = "(";
    for (size_t d = 0; d < values.size(); ++d) {
        text += (d ? ", " : "") + std::to_string(values[d]);
    }
    return text + (values.size() == 1 ? ",)" : ")");
}

inline std::string shapeText(const pybind11::buffer_info &b) { return tupleText(b.shape); }

inline VolumeView viewOf(const pybind11::buffer_info &b) {
    VolumeView v{static_cast<char *>(b.ptr), {0, 0, 0}};
    for (pybind11::ssize_t d = 0; d < b.ndim && d < 3; ++d) {
        v.shape[d] = b.shape[d];
    }
    return v;
}

inline void requireThreeDimensions(const Argument &a, const pybind11::buffer_info &b) {
    if (b.ndim != 3) {
        throw std::invalid_argument(describe(a) + " must be a 3-dimensional array, but it has "
                                    + std::to_string(b.ndim) + " dimension(s), shape "
                                    + shapeText(b) + "; reshape it to 3 dimensions, e.g. "
                                    "with numpy.reshape or numpy.atleast_3d");
    }
}

// Row-major without gaps. Axes of extent 1 may carry any stride, and an empty
// array has no elements to address.
inline void requireContiguous(const Argument &a, const pybind11::buffer_info &b) {
    pybind11::ssize_t expected = static_cast<pybind11::ssize_t>(sizeof(float));
    bool contiguous = true;
    for (pybind11::ssize_t d = b.ndim - 1; d >= 0; --d) {
        if (b.shape[d] == 0) {
            return;
        }
        if (b.shape[d] != 1 && b.strides[d] != expected) {
            contiguous = false;
        }
        expected *= b.shape[d];
    }
    if (!contiguous) {
        throw std::invalid_argument(describe(a) + " must be C-contiguous (row-major without "
                                    "gaps), but its float32 array of shape " + shapeText(b)
                                    + " has byte strides " + tupleText(b.strides)
                                    + ", a strided or Fortran-ordered view; pass "
                                    "numpy.ascontiguousarray(...) of it");
    }
}

// NumPy's conversion hands back the caller's own memory for float32 arrays in
// native byte order; for anything else (another dtype or byte order, a list)
// it makes a fresh array that owns its data. Results written into such a copy
// would be discarded with it. The binding layer moves each converted array
// into the routine's by-value parameter, so a copy is referenced by that
// parameter alone, while an object the caller passed is also held by the
// call's argument tuple. Call this before the parameter's view is taken.
constexpr Py_ssize_t bindingReferences = 1;

inline void requireCallersMemory(const Argument &a, const Volume &array) {
    if (Py_REFCNT(array.ptr()) <= bindingReferences && array.owndata()) {
        throw pybind11::type_error(describe(a) + " must be a numpy.ndarray of dtype float32 in "
                                   "native byte order, so that the results are written into "
                                   "it; the object passed had to be converted to a temporary "
                                   "copy, which would have received the results and been "
                                   "discarded; allocate it with dtype=numpy.float32, e.g. "
                                   "numpy.zeros(shape, dtype=numpy.float32)");
    }
}

inline void requireWritable(const Argument &a, const pybind11::buffer_info &b) {
    if (b.readonly) {
        throw std::invalid_argument(describe(a) + " is read-only, so the results cannot be "
                                    "written into it; pass a writable array, e.g. a copy made "
                                    "with numpy.array(...)");
    }
}

// `count` elements are addressed, as many as `source` has; `like` names it in code.
inline void requireElements(const Argument &a, const pybind11::buffer_info &b, int64_t count,
                            const char *source, const char *like) {
    if (b.size < count) {
        throw std::invalid_argument(describe(a) + " holds " + std::to_string(b.size)
                                    + " elements (shape " + shapeText(b) + "), fewer than the "
                                    + std::to_string(count) + " of " + source + "; allocate it "
                                    "with the same shape, e.g. numpy.zeros_like(" + like
                                    + ", dtype=numpy.float32)");
    }
}
