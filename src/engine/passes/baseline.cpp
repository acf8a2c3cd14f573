// SSE2 on x86-64; elsewhere whatever vector unit the target has.
#define TARVEX_TARGET
#include "engine/passes/kernels.h"

TARVEX_TARGET void baselinePass(const Pass &pass) { passOn<Double2>(pass); }
