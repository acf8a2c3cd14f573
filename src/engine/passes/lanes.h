// The arithmetic of the 1-D passes, on one double or on a vector of doubles
// whose lanes are neighbouring voxels: each lane performs its voxel's scalar
// sequence. Where two NaNs meet, x86 keeps the first operand's payload; the
// operations are written in assembly there, so that the compiler cannot swap
// the operands of a sum or a product as it may for its own, and the payloads
// stay the ones SciPy's `a += b` keeps. Volatile: clang's optimiser, free to
// move or merge plain ones, made the release build keep the other payload.
#pragma once

#include <cstring>

#include "shared/instructionSets.h"

typedef double Double2 __attribute__((vector_size(16)));
typedef float Float2 __attribute__((vector_size(8)));

#if defined(__x86_64__) || defined(__i386__)
#define TARVEX_PINNED_OPERATION(name, instruction)                 \
    template <class Value>                                         \
    TARVEX_INLINE Value name(Value a, Value b) {                   \
        __asm__ volatile(instruction "%1, %0" : "+x"(a) : "x"(b)); \
        return a;                                                  \
    }
TARVEX_PINNED_OPERATION(plusScalar, "addsd ")
TARVEX_PINNED_OPERATION(minusScalar, "subsd ")
TARVEX_PINNED_OPERATION(timesScalar, "mulsd ")
TARVEX_PINNED_OPERATION(plusPair, "addpd ")
TARVEX_PINNED_OPERATION(minusPair, "subpd ")
TARVEX_PINNED_OPERATION(timesPair, "mulpd ")
#undef TARVEX_PINNED_OPERATION
TARVEX_INLINE double plus(double a, double b) { return plusScalar(a, b); }
TARVEX_INLINE double minus(double a, double b) { return minusScalar(a, b); }
TARVEX_INLINE double times(double a, double b) { return timesScalar(a, b); }
TARVEX_INLINE Double2 plus(Double2 a, Double2 b) { return plusPair(a, b); }
TARVEX_INLINE Double2 minus(Double2 a, Double2 b) { return minusPair(a, b); }
TARVEX_INLINE Double2 times(Double2 a, Double2 b) { return timesPair(a, b); }
#else
template <class Value>
TARVEX_INLINE Value plus(Value a, Value b) {
    return a + b;
}
template <class Value>
TARVEX_INLINE Value minus(Value a, Value b) {
    return a - b;
}
template <class Value>
TARVEX_INLINE Value times(Value a, Value b) {
    return a * b;
}
#endif

template <class Value>
struct Lanes;

template <>
struct Lanes<double> {
    static constexpr int width = 1;
    static TARVEX_INLINE double of(double value) { return value; }
    static TARVEX_INLINE double value(double scalar) { return scalar; }
    static TARVEX_INLINE double splat(double value) { return value; }
};

template <>
struct Lanes<Double2> {
    static constexpr int width = 2;
    // What the voxels past the last whole vector are computed in.
    using Scalar = double;
    static TARVEX_INLINE Double2 widened(const float *values) {
        Float2 pair;
        std::memcpy(&pair, values, sizeof pair);
        return __builtin_convertvector(pair, Double2);
    }
    static TARVEX_INLINE Double2 loaded(const double *values) {
        Double2 pair;
        std::memcpy(&pair, values, sizeof pair);
        return pair;
    }
    static TARVEX_INLINE void narrowed(float *target, Double2 value) {
        const Float2 pair = __builtin_convertvector(value, Float2);
        std::memcpy(target, &pair, sizeof pair);
    }
    static TARVEX_INLINE Double2 splat(double value) { return Double2{value, value}; }
};

#if TARVEX_X86_DISPATCH
// AVX2's four doubles and AVX-512's eight, for the variants compiled for
// them; the conversions are written in assembly too, as the compiler's own
// split a widening conversion in halves through memory.
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));

#define TARVEX_PINNED_VEX(type, constraint, name, instruction, isa)        \
    TARVEX_INLINE __attribute__((target(isa))) type name(type a, type b) { \
        type result;                                                       \
        __asm__ volatile(instruction " %2, %1, %0"                         \
                         : "=" constraint(result)                          \
                         : constraint(a), constraint(b));                  \
        return result;                                                     \
    }
TARVEX_PINNED_VEX(Double4, "x", plus, "vaddpd", "avx2")
TARVEX_PINNED_VEX(Double4, "x", minus, "vsubpd", "avx2")
TARVEX_PINNED_VEX(Double4, "x", times, "vmulpd", "avx2")
TARVEX_PINNED_VEX(Double8, "v", plus, "vaddpd", "avx512f")
TARVEX_PINNED_VEX(Double8, "v", minus, "vsubpd", "avx512f")
TARVEX_PINNED_VEX(Double8, "v", times, "vmulpd", "avx512f")
#undef TARVEX_PINNED_VEX

// One double in the VEX encoding: in code that uses the wider registers, each
// legacy SSE instruction pays for a transition of the register state, which
// made a pass whose lines leave a remainder many times as slow.
struct VexScalar {
    double value;
};
#define TARVEX_PINNED_SCALAR(name, instruction)                                             \
    TARVEX_INLINE __attribute__((target("avx"))) VexScalar name(VexScalar a, VexScalar b) { \
        VexScalar result;                                                                   \
        __asm__ volatile(instruction " %2, %1, %0"                                          \
                         : "=x"(result.value)                                               \
                         : "x"(a.value), "x"(b.value));                                     \
        return result;                                                                      \
    }
TARVEX_PINNED_SCALAR(plus, "vaddsd")
TARVEX_PINNED_SCALAR(minus, "vsubsd")
TARVEX_PINNED_SCALAR(times, "vmulsd")
#undef TARVEX_PINNED_SCALAR

template <>
struct Lanes<VexScalar> {
    static constexpr int width = 1;
    static TARVEX_INLINE __attribute__((target("avx"))) VexScalar of(double value) {
        return VexScalar{value};
    }
    static TARVEX_INLINE __attribute__((target("avx"))) double value(VexScalar scalar) {
        return scalar.value;
    }
    static TARVEX_INLINE __attribute__((target("avx"))) VexScalar splat(double value) {
        return VexScalar{value};
    }
};

#define TARVEX_VEX_LANES(Wide, Narrow, Width, isa)                                              \
    template <>                                                                                 \
    struct Lanes<Wide> {                                                                        \
        static constexpr int width = Width;                                                     \
        using Scalar = VexScalar;                                                               \
        static TARVEX_INLINE __attribute__((target(isa))) Wide widened(const float *values) {   \
            Narrow narrow;                                                                      \
            std::memcpy(&narrow, values, sizeof narrow);                                        \
            Wide wide;                                                                          \
            __asm__("vcvtps2pd %1, %0" : "=v"(wide) : "v"(narrow));                             \
            return wide;                                                                        \
        }                                                                                       \
        static TARVEX_INLINE __attribute__((target(isa))) Wide loaded(const double *values) {   \
            Wide wide;                                                                          \
            std::memcpy(&wide, values, sizeof wide);                                            \
            return wide;                                                                        \
        }                                                                                       \
        static TARVEX_INLINE __attribute__((target(isa))) void narrowed(float *to, Wide wide) { \
            Narrow narrow;                                                                      \
            __asm__("vcvtpd2ps %1, %0" : "=v"(narrow) : "v"(wide));                             \
            std::memcpy(to, &narrow, sizeof narrow);                                            \
        }                                                                                       \
        static TARVEX_INLINE __attribute__((target(isa))) Wide splat(double value) {            \
            Wide wide;                                                                          \
            for (int lane = 0; lane < Width; ++lane)                                            \
                wide[lane] = value;                                                             \
            return wide;                                                                        \
        }                                                                                       \
    };
TARVEX_VEX_LANES(Double4, Float4, 4, "avx2")
TARVEX_VEX_LANES(Double8, Float8, 8, "avx512f")
#undef TARVEX_VEX_LANES
#endif
