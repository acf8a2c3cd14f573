#include "vectorUnits.h"

#if TARVEX_X86_DISPATCH
#include <cpuid.h>
#endif

namespace {

#if TARVEX_X86_DISPATCH
// A vector width is usable only if the system saves its registers across
// context switches (XCR0). Asked of the processor directly, because not every
// compiler runtime fills in the tables that __builtin_cpu_supports reads.
VectorUnit askTheProcessor() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return VectorUnit::baseline;
    }
    unsigned xcr0, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    const unsigned vectorState = 0x6, avx512State = 0xe0;  // XMM+YMM; opmask+ZMM
    if ((xcr0 & vectorState) != vectorState || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return VectorUnit::baseline;
    }
    if ((b & bit_AVX512F) && (xcr0 & avx512State) == avx512State) {
        return VectorUnit::avx512;
    }
    return (b & bit_AVX2) ? VectorUnit::avx2 : VectorUnit::baseline;
}
#else
VectorUnit askTheProcessor() { return VectorUnit::baseline; }
#endif

}  // namespace

// cpuid is slow under virtualisation: once per process.
VectorUnit widestVectorUnit() {
    static const VectorUnit widest = askTheProcessor();
    return widest;
}
