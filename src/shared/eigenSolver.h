// Eigen's iterative self-adjoint solver on the voxels of nine-entry volumes,
// one voxel at a time: tarvex.hessian's computation, and the lane solver's
// for the voxels it cannot take. One object, linked into both modules, so
// that both give the same bits, NaN payloads included.
#pragma once

#include <cstdint>

// `entries`: H(0,0), H(1,0), H(1,1), H(2,0), H(2,1), H(2,2), float32 arrays
// at any alignment; `outputs` the twelve of tarvex.hessian, in its order.
// Each voxel's inputs are all read before its outputs are written.
void eigenDecompose(int64_t count, const char *const entries[6], char *const outputs[12]);
