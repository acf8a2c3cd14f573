// What the engine's bindings ask of the arrays they are given.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>

// NumPy's flag for an array whose elements lie at their type's alignment.
constexpr int alignedFlag = 0x0100;

// Whether two arrays share any byte: a result written over an input it still reads.
inline bool overlap(const pybind11::array &a, const pybind11::array &b) {
    const auto *x = static_cast<const char *>(a.data());
    const auto *y = static_cast<const char *>(b.data());
    const auto xBytes = static_cast<std::ptrdiff_t>(a.nbytes());
    const auto yBytes = static_cast<std::ptrdiff_t>(b.nbytes());
    return xBytes && yBytes && x < y + yBytes && y < x + xBytes;
}
