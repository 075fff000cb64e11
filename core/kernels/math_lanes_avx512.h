#pragma once

// AVX-512 (F, DQ) vector types for the vector math (vector_math_lanes.h lists what each
// operation must do). Include only from sources compiled for AVX-512 (*_avx512.cpp).
//
// Lane layout: Double holds 8 doubles in one zmm (lane i = element i of a load); Float holds 16
// floats in one zmm, its low half widening to the first Double. Masks are k registers.
// Some operations use the masked form of an instruction with every lane selected: it is the plain
// instruction, and GCC 12's unmasked intrinsic starts from an undefined register and warns.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace dakro::vector_math {
namespace {

struct Avx512Double {
    using type = __m512d;
    using mask = __mmask8;
    using bits = __m512i;
    static constexpr size_t lanes = 8;
    static constexpr mask all_lanes = 0xff;

    static type broadcast(double x) { return _mm512_set1_pd(x); }
    static type load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, type v) { _mm512_storeu_pd(p, v); }

    static type add(type a, type b) { return _mm512_add_pd(a, b); }
    static type sub(type a, type b) { return _mm512_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm512_mul_pd(a, b); }
    static type div(type a, type b) { return _mm512_div_pd(a, b); }
    static type fma(type a, type b, type c) { return _mm512_fmadd_pd(a, b, c); }
    static type abs(type a) { return _mm512_abs_pd(a); }
    static type negate(type a) { return _mm512_xor_pd(_mm512_set1_pd(-0.0), a); }

    static mask lt(type a, type b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static mask le(type a, type b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static mask gt(type a, type b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static mask eq(type a, type b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static mask unordered(type a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }
    static mask both(mask a, mask b) { return static_cast<mask>(a & b); }
    static mask either(mask a, mask b) { return static_cast<mask>(a | b); }
    static mask but_not(mask a, mask b) { return static_cast<mask>(a & ~b); }
    static bool any(mask m) { return m != 0; }
    static bool all(mask m) { return m == all_lanes; }
    static unsigned bitmask(mask m) { return m; }
    static type select(mask m, type a, type b) { return _mm512_mask_blend_pd(m, b, a); }

    static bits to_bits(type a) { return _mm512_castpd_si512(a); }
    static type from_bits(bits b) { return _mm512_castsi512_pd(b); }
    static bits broadcast_bits(uint64_t x) { return _mm512_set1_epi64(static_cast<int64_t>(x)); }
    static bits add_bits(bits a, bits b) { return _mm512_add_epi64(a, b); }
    static bits and_bits(bits a, bits b) { return _mm512_and_si512(a, b); }
    template <int n>
    static bits shift_left(bits a) {
        return _mm512_maskz_slli_epi64(all_lanes, a, n);
    }
    static mask bits_zero(bits a) { return _mm512_testn_epi64_mask(a, a); }
    // Loads of single lanes: the gather instruction is far slower on processors whose microcode
    // guards it against data sampling.
    static bits gather(const uint64_t* table, bits index) {
        alignas(64) uint64_t i[8];
        _mm512_store_si512(i, index);
        return _mm512_set_epi64(
            static_cast<int64_t>(table[i[7]]), static_cast<int64_t>(table[i[6]]),
            static_cast<int64_t>(table[i[5]]), static_cast<int64_t>(table[i[4]]),
            static_cast<int64_t>(table[i[3]]), static_cast<int64_t>(table[i[2]]),
            static_cast<int64_t>(table[i[1]]), static_cast<int64_t>(table[i[0]]));
    }
    static void gather_pair(const uint64_t* table, bits index, bits& first, bits& second) {
        alignas(64) uint64_t i[8];
        _mm512_store_si512(i, index);
        const auto pair = [&](int lane) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i[lane]));
        };
        // even holds the pairs of lanes 0, 2, 4, 6 in its four 128-bit blocks, odd those of 1, 3,
        // 5, 7; unpacking block by block gives lanes in order.
        const auto join = [](__m256i low, __m256i high) {
            const __m512i zero = _mm512_setzero_si512();
            return _mm512_maskz_inserti64x4(
                all_lanes, _mm512_maskz_inserti64x4(all_lanes, zero, low, 0), high, 1);
        };
        const __m512i even =
            join(_mm256_set_m128i(pair(2), pair(0)), _mm256_set_m128i(pair(6), pair(4)));
        const __m512i odd =
            join(_mm256_set_m128i(pair(3), pair(1)), _mm256_set_m128i(pair(7), pair(5)));
        first = _mm512_maskz_unpacklo_epi64(all_lanes, even, odd);
        second = _mm512_maskz_unpackhi_epi64(all_lanes, even, odd);
    }
};

struct Avx512Float {
    using type = __m512;
    using Double = Avx512Double;
    static constexpr size_t lanes = 16;

    static type load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, type v) { _mm512_storeu_ps(p, v); }
    static constexpr __mmask16 every_float = 0xffff;
    static Double::type widen_low(type v) {
        return _mm512_maskz_cvtps_pd(Double::all_lanes,
                                     _mm512_maskz_extractf32x8_ps(Double::all_lanes, v, 0));
    }
    static Double::type widen_high(type v) {
        return _mm512_maskz_cvtps_pd(Double::all_lanes,
                                     _mm512_maskz_extractf32x8_ps(Double::all_lanes, v, 1));
    }
    static type narrow(Double::type low, Double::type high) {
        const __m256 l = _mm512_maskz_cvtpd_ps(Double::all_lanes, low);
        const __m256 h = _mm512_maskz_cvtpd_ps(Double::all_lanes, high);
        return _mm512_maskz_insertf32x8(
            every_float, _mm512_maskz_insertf32x8(every_float, _mm512_setzero_ps(), l, 0), h, 1);
    }
};

}  // namespace
}  // namespace dakro::vector_math
