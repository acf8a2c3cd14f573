// The lane solver: tarvex.hessian's bits, several voxels at a time, for
// tarvex_dask's engine. Each variant computes the same bits on vectors of its
// width; a voxel with a NaN or infinite entry goes to Eigen itself, as
// tarvex.hessian solves it, in the same build.
#pragma once

#include <cstdint>

#include "shared/vectorUnits.h"

// `count` voxels: entries H(0,0), H(1,0), H(1,1), H(2,0), H(2,1), H(2,2);
// the first `kept` outputs of tarvex.hessian (3: the eigenvalues, largest
// first; 12: and the eigenvectors), none of them overlapping an entry.
struct LaneProblem {
    const float *entries[6];
    float *outputs[12];
    int64_t count;
    int kept;
    // Solves voxel `index` of the problem as tarvex.hessian does.
    void (*scalarVoxel)(const LaneProblem &problem, int64_t index);
};

// The solver on each path (perPath.cpp, compiled once per path).
#define TARVEX_LANES_ON(path) void solveOn(const LaneProblem &problem, OnPath<VectorPath::path>);
TARVEX_VECTOR_UNITS(TARVEX_LANES_ON)
#undef TARVEX_LANES_ON
