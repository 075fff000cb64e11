#pragma once

// AVX2 + FMA vector types for the vector math (vector_math_lanes.h lists what each operation
// must do). Include only from sources compiled for AVX2 and FMA (*_avx2.cpp).
//
// Lane layout: Double holds 4 doubles in one ymm (lane i = element i of a load); Float holds 8
// floats in one ymm, its low half widening to the first Double. Masks are ymm lanes of all ones.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace dakro::vector_math {
namespace {

struct Avx2Double {
    using type = __m256d;
    using mask = __m256d;
    using bits = __m256i;
    static constexpr size_t lanes = 4;

    static type broadcast(double x) { return _mm256_set1_pd(x); }
    static type load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, type v) { _mm256_storeu_pd(p, v); }

    static type add(type a, type b) { return _mm256_add_pd(a, b); }
    static type sub(type a, type b) { return _mm256_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm256_mul_pd(a, b); }
    static type div(type a, type b) { return _mm256_div_pd(a, b); }
    static type fma(type a, type b, type c) { return _mm256_fmadd_pd(a, b, c); }
    static type abs(type a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static type negate(type a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }

    static mask lt(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static mask le(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static mask gt(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static mask eq(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static mask unordered(type a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    static mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
    static mask either(mask a, mask b) { return _mm256_or_pd(a, b); }
    static mask but_not(mask a, mask b) { return _mm256_andnot_pd(b, a); }
    static bool any(mask m) { return _mm256_movemask_pd(m) != 0; }
    static bool all(mask m) { return _mm256_movemask_pd(m) == 0xf; }
    static unsigned bitmask(mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static type select(mask m, type a, type b) { return _mm256_blendv_pd(b, a, m); }

    static bits to_bits(type a) { return _mm256_castpd_si256(a); }
    static type from_bits(bits b) { return _mm256_castsi256_pd(b); }
    static bits broadcast_bits(uint64_t x) { return _mm256_set1_epi64x(static_cast<int64_t>(x)); }
    static bits add_bits(bits a, bits b) { return _mm256_add_epi64(a, b); }
    static bits and_bits(bits a, bits b) { return _mm256_and_si256(a, b); }
    template <int n>
    static bits shift_left(bits a) {
        return _mm256_slli_epi64(a, n);
    }
    static mask bits_zero(bits a) {
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(a, _mm256_setzero_si256()));
    }
    // Loads of single lanes: the gather instruction is far slower on processors whose microcode
    // guards it against data sampling.
    static bits gather(const uint64_t* table, bits index) {
        alignas(32) uint64_t i[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(i), index);
        return _mm256_set_epi64x(
            static_cast<int64_t>(table[i[3]]), static_cast<int64_t>(table[i[2]]),
            static_cast<int64_t>(table[i[1]]), static_cast<int64_t>(table[i[0]]));
    }
    static void gather_pair(const uint64_t* table, bits index, bits& first, bits& second) {
        alignas(32) uint64_t i[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(i), index);
        const auto pair = [&](int lane) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i[lane]));
        };
        const __m256i even = _mm256_set_m128i(pair(2), pair(0));  // lanes 0 and 2
        const __m256i odd = _mm256_set_m128i(pair(3), pair(1));   // lanes 1 and 3
        first = _mm256_unpacklo_epi64(even, odd);
        second = _mm256_unpackhi_epi64(even, odd);
    }
};

struct Avx2Float {
    using type = __m256;
    using Double = Avx2Double;
    static constexpr size_t lanes = 8;

    static type load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, type v) { _mm256_storeu_ps(p, v); }
    static Double::type widen_low(type v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
    static Double::type widen_high(type v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
    static type narrow(Double::type low, Double::type high) {
        return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    }
};

}  // namespace
}  // namespace dakro::vector_math
