// The routines behind tarvex's functions. Every parameter is a float32 NumPy
// array converted with forcecast; results are written into the caller's arrays.
// (Python names the parameters arg0, arg1, ... by their position.)
#pragma once

#include <pybind11/numpy.h>

using Volume = pybind11::array_t<float, pybind11::array::forcecast>;

void average(Volume input, Volume output, Volume kernel);
void variance(Volume input, Volume output, Volume kernel);
// The nine entries H(r, c), row by row, of which the lower triangle is read;
// the eigenvalues, largest first; and the components 0, 1, 2 of each one's
// unit eigenvector.
void hessian(Volume h00, Volume h01, Volume h02, Volume h10, Volume h11, Volume h12, Volume h20,
             Volume h21, Volume h22, Volume largest, Volume middle, Volume smallest,
             Volume largestVector0, Volume largestVector1, Volume largestVector2,
             Volume middleVector0, Volume middleVector1, Volume middleVector2,
             Volume smallestVector0, Volume smallestVector1, Volume smallestVector2);
