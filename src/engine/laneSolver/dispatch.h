// The lane solver's variant for a vector unit, with Eigen for the voxels that
// lanes cannot take.
#pragma once

#include "engine/laneSolver/laneSolver.h"
#include "shared/vectorUnits.h"

// Solves `problem` (its scalarVoxel is set here) on `path`, which the
// processor must have.
void solveLanes(LaneProblem problem, VectorPath path);
