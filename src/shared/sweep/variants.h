// The sweep compiled for each path: one unit each beside this header, so that
// every build of the module links the same objects and only the choice
// between them (dispatch.cpp) differs. Each computes the same bits, on
// vectors of its width.
#pragma once

#include "shared/instructionSets.h"
#include "shared/window.h"

// Voxel by voxel: each window reads the results already written, so this is
// also the sweep for outputs that overlap their input or kernel.
void scalarAverage(const Window &window);
void scalarVariance(const Window &window);
// SSE2 on x86-64; elsewhere whatever vector unit the target has.
void baselineAverage(const Window &window);
void baselineVariance(const Window &window);
#if TARVEX_X86_DISPATCH
void avx2Average(const Window &window);
void avx2Variance(const Window &window);
void avx512Average(const Window &window);
void avx512Variance(const Window &window);
#endif
