// The sweep that each call of a moving filter takes: the widest instruction
// set that the processor supports, unless the build pins one.
#pragma once

#include "shared/window.h"

// Write every interior voxel's weighted mean or weighted variance.
void sweepAverage(const Window &window);
void sweepVariance(const Window &window);

// Refuses the call, before anything is written, when this build is pinned to
// an instruction set that the processor lacks; `function` names it.
void requirePinnedSweepSupported(const char *function);
