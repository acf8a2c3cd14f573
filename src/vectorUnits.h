// The widest vector unit that both the processor and its operating system
// support, for the code that chooses between instruction-set variants at run
// time: the moving filters' sweep and tarvex_dask's Gaussian passes.
#pragma once

#include "instructionSets.h"

// In ascending width, for comparison. Builds without the x86 dispatch have
// only the baseline: whatever vector unit the target has.
enum class VectorUnit { baseline, avx2, avx512 };

// Asked of the processor once per process.
VectorUnit widestVectorUnit();
