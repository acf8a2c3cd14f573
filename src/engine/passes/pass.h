// One 1-D pass as the variants take it, and the variants.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/instructionSets.h"

// SciPy folds a kernel that is symmetric or antisymmetric within DBL_EPSILON.
enum Fold { antisymmetric = -1, general = 0, symmetric = 1 };

// The volume as outer x length x inner floats, the pass along the middle
// axis; the output keeps `kept` of its `length` positions from `first` on.
struct Pass {
    const float *input;
    float *output;
    int64_t outer, length, inner, first, kept;
    // Where each position of the extended line takes its value from.
    const std::vector<int64_t> *sources;
    // The middle weight; `before` weights precede it and `after` follow it.
    const double *centre;
    int64_t before, after;
    Fold fold;
    double constantValue;
};

// Each variant computes the same bits, on vectors of its width.
void baselinePass(const Pass &pass);
#if TARVEX_X86_DISPATCH
void avx2Pass(const Pass &pass);
void avx512Pass(const Pass &pass);
#endif
