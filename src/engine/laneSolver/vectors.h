// The lane solver's arithmetic on one hardware vector of doubles, a voxel per
// lane, and its masks: SSE2, AVX2, AVX-512, and one double for processors
// without the x86 dispatch. Every operation is one IEEE-754 instruction per
// lane, so each lane rounds as the scalar solver does; comparisons are
// ordered, and inequality is true for NaN, as C's are. The wider types'
// operations carry their instruction set's target, so that they inline into
// the unit compiled for it, and into no other.
#pragma once

#include "shared/instructionSets.h"

#if TARVEX_X86_DISPATCH
// GCC's own AVX-512 intrinsics start from _mm512_undefined_pd(), which it
// then warns of where they inline: silenced in their text alone.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The structs in this header offer the same member names, so code templated on one compiles for
// another. A mask here is itself a vector of doubles, each lane all ones for true or all zeros for
// false, which lets the bitwise operations combine masks and select with them.
struct Sse2 {
    using Vector = __m128d;
    using Mask = __m128d;
    // Lanes per vector, and so also the number of floats that widened reads and narrowed writes.
    static constexpr int width = 2;
    static TARVEX_INLINE Vector all(double value) { return _mm_set1_pd(value); }
    static TARVEX_INLINE Vector add(Vector a, Vector b) { return _mm_add_pd(a, b); }
    static TARVEX_INLINE Vector sub(Vector a, Vector b) { return _mm_sub_pd(a, b); }
    static TARVEX_INLINE Vector mul(Vector a, Vector b) { return _mm_mul_pd(a, b); }
    static TARVEX_INLINE Vector div(Vector a, Vector b) { return _mm_div_pd(a, b); }
    static TARVEX_INLINE Vector sqrt(Vector a) { return _mm_sqrt_pd(a); }
    // -0.0 has the sign bit alone set, and andnot clears that bit in a: -3.0 gives 3.0, and -0.0
    // gives 0.0.
    static TARVEX_INLINE Vector abs(Vector a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    // Flipping the sign bit turns 0.0 into -0.0, as C's unary minus does; subtracting from 0.0
    // would give 0.0.
    static TARVEX_INLINE Vector neg(Vector a) { return _mm_xor_pd(_mm_set1_pd(-0.0), a); }
    // Of two values neither of which is NaN; ties have the same bits here.
    static TARVEX_INLINE Vector max(Vector a, Vector b) { return _mm_max_pd(a, b); }
    // Under the same condition as max: the instruction returns b when either value is NaN, so
    // swapping the arguments would then change the result.
    static TARVEX_INLINE Vector min(Vector a, Vector b) { return _mm_min_pd(a, b); }
    static TARVEX_INLINE Mask lt(Vector a, Vector b) { return _mm_cmplt_pd(a, b); }
    static TARVEX_INLINE Mask le(Vector a, Vector b) { return _mm_cmple_pd(a, b); }
    static TARVEX_INLINE Mask eq(Vector a, Vector b) { return _mm_cmpeq_pd(a, b); }
    // Since NaN is unequal even to itself, ne(x, x) marks exactly the NaN lanes.
    static TARVEX_INLINE Mask ne(Vector a, Vector b) { return _mm_cmpneq_pd(a, b); }
    static TARVEX_INLINE Mask both(Mask a, Mask b) { return _mm_and_pd(a, b); }
    static TARVEX_INLINE Mask either(Mask a, Mask b) { return _mm_or_pd(a, b); }
    // a and not b.
    static TARVEX_INLINE Mask butNot(Mask a, Mask b) { return _mm_andnot_pd(b, a); }
    static TARVEX_INLINE Mask none() { return _mm_setzero_pd(); }
    // All ones is a NaN pattern as a double, so it is built from integers and reinterpreted; the
    // cast changes no bits.
    static TARVEX_INLINE Mask every() { return _mm_castsi128_pd(_mm_set1_epi32(-1)); }
    // movemask gathers the lanes' sign bits, which suffices because a mask lane is all ones or all
    // zeros.
    static TARVEX_INLINE bool any(Mask m) { return _mm_movemask_pd(m) != 0; }
    // Bit i is lane i: a mask true in lane 1 alone gives 2.
    static TARVEX_INLINE int bits(Mask m) { return _mm_movemask_pd(m); }
    // where ? a : b, lane by lane.
    static TARVEX_INLINE Vector select(Mask where, Vector a, Vector b) {
        // SSE2 has no blend instruction, so a is kept under the ones and b under the zeros. This
        // works bit by bit, so a lane that was not wholly ones or zeros would mix the two values.
        return _mm_or_pd(_mm_and_pd(where, a), _mm_andnot_pd(where, b));
    }
    static TARVEX_INLINE Vector widened(const float *values) {
        // Loads just the 8 bytes of two floats, at any alignment; a full 16-byte load would read
        // two floats past them. The conversion to double is exact.
        return _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(values))));
    }
    static TARVEX_INLINE void narrowed(float *target, Vector value) {
        // The conversion rounds each double once to float and leaves the two results in the low
        // half. Only those 8 bytes are stored, so the floats after them in target are untouched.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(target),
                         _mm_castps_si128(_mm_cvtpd_ps(value)));
    }
};

// The target goes on each function, not the whole unit, so the header can be included where AVX2
// is not enabled. It does not itself bring in FMA.
#define TARVEX_AVX2 TARVEX_INLINE __attribute__((target("avx2")))
struct Avx2 {
    using Vector = __m256d;
    using Mask = __m256d;
    static constexpr int width = 4;
    static TARVEX_AVX2 Vector all(double value) { return _mm256_set1_pd(value); }
    static TARVEX_AVX2 Vector add(Vector a, Vector b) { return _mm256_add_pd(a, b); }
    static TARVEX_AVX2 Vector sub(Vector a, Vector b) { return _mm256_sub_pd(a, b); }
    static TARVEX_AVX2 Vector mul(Vector a, Vector b) { return _mm256_mul_pd(a, b); }
    static TARVEX_AVX2 Vector div(Vector a, Vector b) { return _mm256_div_pd(a, b); }
    static TARVEX_AVX2 Vector sqrt(Vector a) { return _mm256_sqrt_pd(a); }
    static TARVEX_AVX2 Vector abs(Vector a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static TARVEX_AVX2 Vector neg(Vector a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
    static TARVEX_AVX2 Vector max(Vector a, Vector b) { return _mm256_max_pd(a, b); }
    static TARVEX_AVX2 Vector min(Vector a, Vector b) { return _mm256_min_pd(a, b); }
    // The OQ predicates are false for NaN and quiet: unlike Sse2's lt and le, a quiet NaN raises
    // no invalid flag, though the mask is the same.
    static TARVEX_AVX2 Mask lt(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static TARVEX_AVX2 Mask le(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static TARVEX_AVX2 Mask eq(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    // The unordered predicate makes this true when either value is NaN; _CMP_NEQ_OQ would make it
    // false.
    static TARVEX_AVX2 Mask ne(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
    static TARVEX_AVX2 Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
    static TARVEX_AVX2 Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
    // andnot inverts its first operand, hence b before a.
    static TARVEX_AVX2 Mask butNot(Mask a, Mask b) { return _mm256_andnot_pd(b, a); }
    static TARVEX_AVX2 Mask none() { return _mm256_setzero_pd(); }
    static TARVEX_AVX2 Mask every() { return _mm256_castsi256_pd(_mm256_set1_epi32(-1)); }
    static TARVEX_AVX2 bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
    static TARVEX_AVX2 int bits(Mask m) { return _mm256_movemask_pd(m); }
    static TARVEX_AVX2 Vector select(Mask where, Vector a, Vector b) {
        // blendv takes its second operand where the mask lane's sign bit is set, so b comes first.
        return _mm256_blendv_pd(b, a, where);
    }
    static TARVEX_AVX2 Vector widened(const float *values) {
        // Four floats, 16 bytes, at any alignment.
        return _mm256_cvtps_pd(_mm_loadu_ps(values));
    }
    static TARVEX_AVX2 void narrowed(float *target, Vector value) {
        _mm_storeu_ps(target, _mm256_cvtpd_ps(value));
    }
};
#undef TARVEX_AVX2

// Foundation instructions only, so nothing in the struct may use those of DQ or another extension.
#define TARVEX_AVX512 TARVEX_INLINE __attribute__((target("avx512f")))
// Here a mask is an 8-bit integer with one bit per lane, not a vector, so masks combine with plain
// integer arithmetic.
struct Avx512 {
    using Vector = __m512d;
    using Mask = __mmask8;
    static constexpr int width = 8;
    static TARVEX_AVX512 Vector all(double value) { return _mm512_set1_pd(value); }
    static TARVEX_AVX512 Vector add(Vector a, Vector b) { return _mm512_add_pd(a, b); }
    static TARVEX_AVX512 Vector sub(Vector a, Vector b) { return _mm512_sub_pd(a, b); }
    static TARVEX_AVX512 Vector mul(Vector a, Vector b) { return _mm512_mul_pd(a, b); }
    static TARVEX_AVX512 Vector div(Vector a, Vector b) { return _mm512_div_pd(a, b); }
    static TARVEX_AVX512 Vector sqrt(Vector a) { return _mm512_sqrt_pd(a); }
    // The bitwise operations on doubles are AVX512DQ's: these are on their bits.
    static TARVEX_AVX512 Vector abs(Vector a) {
        // The constant has every bit but the sign, so the and clears the sign alone.
        return _mm512_castsi512_pd(
            _mm512_and_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(0x7fffffffffffffffLL)));
    }
    static TARVEX_AVX512 Vector neg(Vector a) {
        // The sign bit is formed by an unsigned shift, then cast to the signed type that
        // set1_epi64 takes.
        return _mm512_castsi512_pd(_mm512_xor_si512(
            _mm512_castpd_si512(a), _mm512_set1_epi64(static_cast<long long>(1ULL << 63))));
    }
    static TARVEX_AVX512 Vector max(Vector a, Vector b) { return _mm512_max_pd(a, b); }
    static TARVEX_AVX512 Vector min(Vector a, Vector b) { return _mm512_min_pd(a, b); }
    static TARVEX_AVX512 Mask lt(Vector a, Vector b) {
        // The comparison yields the bit mask directly, lane 0 in the lowest bit.
        return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
    }
    static TARVEX_AVX512 Mask le(Vector a, Vector b) {
        return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ);
    }
    static TARVEX_AVX512 Mask eq(Vector a, Vector b) {
        return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
    }
    static TARVEX_AVX512 Mask ne(Vector a, Vector b) {
        return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ);
    }
    static TARVEX_AVX512 Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
    static TARVEX_AVX512 Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
    // ~b is computed as an int and has its high bits set, but the and with a drops them: a = 0x0f
    // and b = 0x03 give 0x0c.
    static TARVEX_AVX512 Mask butNot(Mask a, Mask b) { return static_cast<Mask>(a & ~b); }
    static TARVEX_AVX512 Mask none() { return 0; }
    // Eight lanes, so all eight bits are set.
    static TARVEX_AVX512 Mask every() { return 0xff; }
    static TARVEX_AVX512 bool any(Mask m) { return m != 0; }
    // The mask is unsigned, so this is 0 to 255, with bit i for lane i as in the other types.
    static TARVEX_AVX512 int bits(Mask m) { return m; }
    static TARVEX_AVX512 Vector select(Mask where, Vector a, Vector b) {
        // mask_blend takes its second vector where the bit is set, so a goes last.
        return _mm512_mask_blend_pd(where, b, a);
    }
    static TARVEX_AVX512 Vector widened(const float *values) {
        // Eight floats fill a 256-bit load, at any alignment.
        return _mm512_cvtps_pd(_mm256_loadu_ps(values));
    }
    static TARVEX_AVX512 void narrowed(float *target, Vector value) {
        _mm256_storeu_ps(target, _mm512_cvtpd_ps(value));
    }
};
#undef TARVEX_AVX512
#endif

#if !TARVEX_X86_DISPATCH
// One voxel per "vector": other processors, whose compilers keep each double
// operation as written.
struct OneLane {
    using Vector = double;
    using Mask = bool;
    // Loops that step by width then visit every voxel singly.
    static constexpr int width = 1;
    static TARVEX_INLINE Vector all(double value) { return value; }
    static TARVEX_INLINE Vector add(Vector a, Vector b) { return a + b; }
    static TARVEX_INLINE Vector sub(Vector a, Vector b) { return a - b; }
    static TARVEX_INLINE Vector mul(Vector a, Vector b) { return a * b; }
    static TARVEX_INLINE Vector div(Vector a, Vector b) { return a / b; }
    static TARVEX_INLINE Vector sqrt(Vector a) { return __builtin_sqrt(a); }
    static TARVEX_INLINE Vector abs(Vector a) { return __builtin_fabs(a); }
    static TARVEX_INLINE Vector neg(Vector a) { return -a; }
    // On a tie or a NaN this returns a, where the x86 instruction returns b. The types therefore
    // agree only under the condition stated for Sse2's max, and the same holds for min.
    static TARVEX_INLINE Vector max(Vector a, Vector b) { return a < b ? b : a; }
    static TARVEX_INLINE Vector min(Vector a, Vector b) { return b < a ? b : a; }
    static TARVEX_INLINE Mask lt(Vector a, Vector b) { return a < b; }
    static TARVEX_INLINE Mask le(Vector a, Vector b) { return a <= b; }
    static TARVEX_INLINE Mask eq(Vector a, Vector b) { return a == b; }
    static TARVEX_INLINE Mask ne(Vector a, Vector b) { return a != b; }
    static TARVEX_INLINE Mask both(Mask a, Mask b) { return a && b; }
    static TARVEX_INLINE Mask either(Mask a, Mask b) { return a || b; }
    static TARVEX_INLINE Mask butNot(Mask a, Mask b) { return a && !b; }
    static TARVEX_INLINE Mask none() { return false; }
    static TARVEX_INLINE Mask every() { return true; }
    static TARVEX_INLINE bool any(Mask m) { return m; }
    // Same layout as the vector types' bits, with lane 0 as the only bit.
    static TARVEX_INLINE int bits(Mask m) { return m ? 1 : 0; }
    // Both a and b are already computed when this is called, as with the vector types, so it
    // cannot be used to skip an operation in a lane.
    static TARVEX_INLINE Vector select(Mask where, Vector a, Vector b) { return where ? a : b; }
    static TARVEX_INLINE Vector widened(const float *values) { return *values; }
    static TARVEX_INLINE void narrowed(float *target, Vector value) {
        *target = static_cast<float>(value);
    }
};
#endif
