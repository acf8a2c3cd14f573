// One pass of a 1-D correlation along an axis of a float32 volume, as
// scipy.ndimage.correlate1d computes it with output=numpy.float32: each line
// extended by the mode into doubles, each voxel's sum formed in double in
// SciPy's order and rounded once to float32.
#pragma once

#include <cstdint>

#include "shared/vectorUnits.h"

// `input` holds shape[0] x shape[1] x shape[2] floats in C order; `output`,
// which does not overlap it, the same but for `kept` positions along `axis`:
// those from `first` on, as later passes need no more of them. `weights` are
// SciPy's, `count` of them; `mode` is SciPy's extension code and
// `constantValue`, a float32 value, what the constant modes extend with;
// `path` one that the processor has.
void correlateAxis(const float *input, float *output, const int64_t shape[3], int axis,
                   int64_t first, int64_t kept, const double *weights, int64_t count, int mode,
                   double constantValue, VectorPath path);
