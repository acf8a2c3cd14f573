// The sweep compiled for each instruction set: one unit each beside this
// header, so that every build of the module links the same objects and only
// the choice between them (dispatch.cpp) differs.
#pragma once

#include "instructionSets.h"
#include "window.h"

struct SweepVariant {
    void (*average)(const Window &window);
    void (*variance)(const Window &window);
};

// Voxel by voxel: each window reads the results already written, so this is
// also the sweep for outputs that overlap their input or kernel.
extern const SweepVariant scalarSweep;
// SSE2 on x86-64; elsewhere whatever vector unit the target has.
extern const SweepVariant baselineSweep;
#if TARVEX_X86_DISPATCH
extern const SweepVariant avx2Sweep;
extern const SweepVariant avx512Sweep;
#endif
