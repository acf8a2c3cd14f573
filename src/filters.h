// The routines behind tarvex's functions. Every parameter is a float32 NumPy
// array converted with forcecast; results are written into the caller's arrays.
#pragma once

#include <pybind11/numpy.h>

using Volume = pybind11::array_t<float, pybind11::array::forcecast>;

void average(Volume arg0, Volume arg1, Volume arg2);
void variance(Volume arg0, Volume arg1, Volume arg2);
