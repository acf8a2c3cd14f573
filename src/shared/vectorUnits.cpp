#include "shared/vectorUnits.h"

#include <stdexcept>

#if TARVEX_X86_DISPATCH
#include <cpuid.h>
#endif

namespace {

#if TARVEX_X86_DISPATCH
// A vector width is usable only if the system saves its registers across
// context switches (XCR0). Asked of the processor directly, because not every
// compiler runtime fills in the tables that __builtin_cpu_supports reads.
VectorPath askTheProcessor() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return VectorPath::baseline;
    }
    unsigned xcr0, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    const unsigned vectorState = 0x6, avx512State = 0xe0;  // XMM+YMM; opmask+ZMM
    if ((xcr0 & vectorState) != vectorState || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return VectorPath::baseline;
    }
    if ((b & bit_AVX512F) && (xcr0 & avx512State) == avx512State) {
        return VectorPath::avx512;
    }
    return (b & bit_AVX2) ? VectorPath::avx2 : VectorPath::baseline;
}
#else
VectorPath askTheProcessor() { return VectorPath::baseline; }
#endif

}  // namespace

// cpuid is slow under virtualisation: once per process.
VectorPath widestVectorPath() {
    static const VectorPath widest = askTheProcessor();
    return widest;
}

VectorPath vectorPathNamed(const std::string &name, const std::string &argument) {
    VectorPath path;
    if (name == "automatic")
        return VectorPath::automatic;
    if (name == "baseline")
        path = VectorPath::baseline;
    else if (name == "avx2")
        path = VectorPath::avx2;
    else if (name == "avx512")
        path = VectorPath::avx512;
    else
        throw std::invalid_argument(
            argument + " must be \"automatic\", \"baseline\", \"avx2\" or \"avx512\"");
    if (path > widestVectorPath()) {
        throw std::invalid_argument(argument
                                    + " names a vector unit that this processor or its operating "
                                      "system lacks; pass \"automatic\"");
    }
    return path;
}
