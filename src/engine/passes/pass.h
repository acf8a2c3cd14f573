// One 1-D pass as the variants take it, and the variants.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/vectorUnits.h"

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

// The pass on each path (perPath.cpp, compiled once per path): each computes
// the same bits, on vectors of its width.
#define TARVEX_PASS_ON(path) void correlateOn(const Pass &pass, OnPath<VectorPath::path>);
TARVEX_VECTOR_UNITS(TARVEX_PASS_ON)
#undef TARVEX_PASS_ON
