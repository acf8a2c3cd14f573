// Inputs are only read, so one that is strided or Fortran-ordered (as
// nibabel's arrays are) is read from a row-major copy instead of refused, as
// NumPy's conversion already copies one of another dtype. Outputs get no
// copy: results written into one would be lost with it.
#pragma once

#include "filters.h"

// The array itself if it is C-contiguous, else a C-contiguous float32 copy of it.
Volume rowMajor(const Volume &input);
