// What the engine's bindings ask of the arrays they are given.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "engine/refusals.h"
#include "shared/overlap.h"

// NumPy's flag for an array whose elements lie at their type's alignment.
constexpr int alignedFlag = 0x0100;

// The array itself, never a converted copy: a copy of an output would take
// the results with it. Native float32 of any dtype object; a byte-swapped one
// is no float32 here.
inline pybind11::array float32Array(const char *function, const pybind11::handle given,
                                    const std::string &subject) {
    if (!pybind11::isinstance<pybind11::array_t<float>>(given)) {
        throw refused(function, subject,
                      "must be a float32 array; convert it with "
                      "numpy.ascontiguousarray(x, numpy.float32)");
    }
    return pybind11::reinterpret_borrow<pybind11::array>(given);
}

// Whether two arrays share any byte: a result written over an input it still reads.
inline bool overlap(const pybind11::array &a, const pybind11::array &b) {
    return bytesOverlap(static_cast<const char *>(a.data()), static_cast<uint64_t>(a.nbytes()),
                        static_cast<const char *>(b.data()), static_cast<uint64_t>(b.nbytes()));
}
