#include "rowMajor.h"

#include <pybind11/numpy.h>

Volume rowMajor(const Volume &input) {
    // NumPy's flag ignores the strides of axes of extent 1, as the checks do.
    if (input.flags() & pybind11::array::c_style) {
        return input;
    }
    return Volume(
        pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>(input));
}
