#define TARVEX_PASS_TARGET
#include "passes/kernels.h"

// SSE2 on x86-64; elsewhere whatever vector unit the target has.
void baselinePass(const Pass &pass) { passOn<Double2>(pass); }
