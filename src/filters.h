// The routines behind tarvex's functions. Every parameter is a float32 NumPy
// array converted with forcecast; results are written into the caller's arrays.
#pragma once

#include <pybind11/numpy.h>

using Volume = pybind11::array_t<float, pybind11::array::forcecast>;

void average(Volume arg0, Volume arg1, Volume arg2);
void variance(Volume arg0, Volume arg1, Volume arg2);
void hessian(Volume arg0, Volume arg1, Volume arg2, Volume arg3, Volume arg4, Volume arg5,
             Volume arg6, Volume arg7, Volume arg8, Volume arg9, Volume arg10, Volume arg11,
             Volume arg12, Volume arg13, Volume arg14, Volume arg15, Volume arg16, Volume arg17,
             Volume arg18, Volume arg19, Volume arg20);
