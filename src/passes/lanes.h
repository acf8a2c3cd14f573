// The arithmetic of the 1-D passes, on one double or on a vector of two whose
// lanes are neighbouring voxels: each lane performs its voxel's scalar
// sequence. Where two NaNs meet, x86 keeps the first operand's payload; the
// operations are written in assembly there, so that the compiler cannot swap
// the operands of a sum or a product as it may for its own, and the payloads
// stay the ones SciPy's `a += b` keeps.
#pragma once

#include <cstring>

#define TARVEX_INLINE inline __attribute__((always_inline))

typedef double Double2 __attribute__((vector_size(16)));
typedef float Float2 __attribute__((vector_size(8)));

#if defined(__x86_64__) || defined(__i386__)
#define TARVEX_PINNED_OPERATION(name, instruction)        \
    template <class Value>                                \
    TARVEX_INLINE Value name(Value a, Value b) {          \
        __asm__(instruction "%1, %0" : "+x"(a) : "x"(b)); \
        return a;                                         \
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
    static TARVEX_INLINE double widened(const float *values) { return *values; }
    static TARVEX_INLINE double loaded(const double *values) { return *values; }
    static TARVEX_INLINE void narrowed(float *target, double value) {
        *target = static_cast<float>(value);
    }
    static TARVEX_INLINE double splat(double value) { return value; }
};

template <>
struct Lanes<Double2> {
    static constexpr int width = 2;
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
