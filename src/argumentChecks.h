// The checks that keep every access inside the memory the caller handed over.
// A refusal is raised before any element is written, and names the function,
// the argument and the remedy.
#pragma once

#include <cstdint>

#include <pybind11/buffer_info.h>

#include "filters.h"

// Names an argument in messages, e.g. "average(): arg1 (output volume)".
struct Argument {
    const char *function;
    int index;
    const char *role;
};

void requireThreeDimensions(const Argument &argument, const pybind11::buffer_info &buffer);
// Row-major without gaps.
void requireContiguous(const Argument &argument, const pybind11::buffer_info &buffer);
// Odd extents, so that the kernel is centred on each voxel.
void requireOddExtents(const Argument &argument, const pybind11::buffer_info &buffer);
// The caller's own float32 memory, not a temporary copy that NumPy's
// conversion made; call it before the parameter's view is taken.
void requireCallersMemory(const Argument &argument, const Volume &array);
void requireWritable(const Argument &argument, const pybind11::buffer_info &buffer);
// `count` elements are addressed, as many as `source` has; `like` names it in code.
void requireElements(const Argument &argument, const pybind11::buffer_info &buffer, int64_t count,
                     const char *source, const char *like);
