// The sweep compiled for each path: perPath.cpp beside this header, compiled
// once per path, so that every build of the module links the same objects
// and only the choice between them (dispatch.cpp) differs. Each computes the
// same bits, on vectors of its width.
#pragma once

#include "shared/vectorUnits.h"
#include "shared/window.h"

// On every vector path, and on scalar: voxel by voxel, where each window
// reads the results already written, so that it is also the sweep for
// outputs that overlap their input or kernel.
#define TARVEX_SWEEP_ON(path)                                       \
    void averageOn(const Window &window, OnPath<VectorPath::path>); \
    void varianceOn(const Window &window, OnPath<VectorPath::path>);
TARVEX_VECTOR_UNITS(TARVEX_SWEEP_ON)
TARVEX_SWEEP_ON(scalar)
#undef TARVEX_SWEEP_ON
