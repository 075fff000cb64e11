/*
 * Gives AVX-512 the same wrapper interface as the AVX2 types: F32x16 for sixteen floats and F64x8
 * for eight doubles, so the same templates compile against either. Masks are 8-bit k-register
 * values with one bit per lane rather than all-ones vector lanes. Combining masks is therefore
 * plain integer arithmetic, and partial loads and stores are masked memory operations instead of
 * copies through a scratch buffer. F64x8 pairs with a float vector of twice its lanes through
 * widen_low, widen_high and narrow.
 */
#pragma once

// AVX-512 vector types (see core/kernels/vec.h). Include only from *_avx512.cpp sources.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace dakro::kernels {
namespace {

// sqrt, the conversions, the gather, the shift and the inserts and unpacks use their masked forms
// with every lane selected: GCC 12's plain forms start from an undefined register and warn about
// it.

struct F32x16 {
    using type = __m512;
    static constexpr size_t lanes = 16;

    static type zero() { return _mm512_setzero_ps(); }
    static type broadcast(float x) { return _mm512_set1_ps(x); }
    static type load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, type v) { _mm512_storeu_ps(p, v); }
    static type add(type a, type b) { return _mm512_add_ps(a, b); }
    static type sub(type a, type b) { return _mm512_sub_ps(a, b); }
    static type mul(type a, type b) { return _mm512_mul_ps(a, b); }
    static type div(type a, type b) { return _mm512_div_ps(a, b); }
    // Mask 0xFFFF selects all sixteen lanes, so the zeroing form zeroes nothing and equals a plain
    // square root.
    static type sqrt(type a) { return _mm512_maskz_sqrt_ps(0xFFFF, a); }
    static type fma(type a, type b, type c) { return _mm512_fmadd_ps(a, b, c); }
    // Every lane is selected; as on AVX2, a NaN in either operand or two zeros give b.
    static type max(type a, type b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
};

struct F64x8 {
    using type = __m512d;
    using index_type = __m512i;
    using floats = __m256;
    static constexpr size_t lanes = 8;
    // One bit per lane; it serves as the write mask that selects every lane and as the value
    // all_of compares against.
    static constexpr __mmask8 all = 0xFF;

    // Lanes 0 .. n - 1 (n <= lanes).
    static __mmask8 first(size_t n) {
        // n = 3 gives (1 << 3) - 1 = 0b111, lanes 0 to 2. Every n >= 8 returns all, which also
        // keeps the shift below the width of unsigned.
        return n >= lanes ? all : static_cast<__mmask8>((1u << n) - 1);
    }

    static type zero() { return _mm512_setzero_pd(); }
    static type broadcast(double x) { return _mm512_set1_pd(x); }
    static type load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, type v) { _mm512_storeu_pd(p, v); }
    static void store_partial(double* p, type v, size_t n) {
        // Lanes outside first(n) are neither written nor faulted on, so p needs room for only n
        // doubles.
        _mm512_mask_storeu_pd(p, first(n), v);
    }
    static type widen(const float* p) { return _mm512_maskz_cvtps_pd(all, _mm256_loadu_ps(p)); }
    static type widen_partial(const float* p, size_t n) {
        // The masked load reads only the first n floats and zeroes the rest, which then widen to
        // 0.0.
        return _mm512_maskz_cvtps_pd(all, _mm256_maskz_loadu_ps(first(n), p));
    }
    static void round_store(float* p, type v) {
        _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(all, v));
    }
    static void round_store_partial(float* p, type v, size_t n) {
        // Rounds all eight lanes, but the mask writes only the first n floats.
        _mm256_mask_storeu_ps(p, first(n), _mm512_maskz_cvtpd_ps(all, v));
    }
    static void add_rounded(float* p, type v) {
        // Rounding to float precedes the float addition, so each lane is rounded twice, as on
        // AVX2.
        _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm512_maskz_cvtpd_ps(all, v)));
    }
    static floats round(type v) { return _mm512_maskz_cvtpd_ps(all, v); }
    static floats floats_load(const float* p) { return _mm256_loadu_ps(p); }
    static void floats_store(float* p, floats v) { _mm256_storeu_ps(p, v); }
    static floats floats_add(floats a, floats b) { return _mm256_add_ps(a, b); }
    static index_type index(size_t stride, size_t count) {
        // _mm512_load_si512 needs 64-byte alignment. As on AVX2, lanes at or past count get offset
        // 0.
        alignas(64) long long offsets[lanes];
        for (size_t l = 0; l < lanes; ++l) {
            offsets[l] = l < count ? static_cast<long long>(l * stride) : 0;
        }
        return _mm512_load_si512(offsets);
    }
    static type gather(const float* p, index_type index) {
        // A masked gather with every lane selected and a zero source; scale 4 makes the element
        // offsets byte offsets.
        return _mm512_maskz_cvtps_pd(
            all, _mm512_mask_i64gather_ps(_mm256_setzero_ps(), all, index, p, 4));
    }
    static type add(type a, type b) { return _mm512_add_pd(a, b); }
    static type sub(type a, type b) { return _mm512_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm512_mul_pd(a, b); }
    static type div(type a, type b) { return _mm512_div_pd(a, b); }
    static type sqrt(type a) { return _mm512_maskz_sqrt_pd(all, a); }
    static type fma(type a, type b, type c) { return _mm512_fmadd_pd(a, b, c); }

    // For the vector math. Masks are k registers; table lookups are single loads, the gather
    // instruction being far slower on processors whose microcode guards it.
    using mask = __mmask8;
    using bits = __m512i;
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
    // The k mask already has lane l in bit l, the layout the AVX2 bitmask produces, so it is
    // returned unchanged.
    static unsigned bitmask(mask m) { return m; }
    static bool any_of(mask m) { return m != 0; }
    static bool all_of(mask m) { return m == all; }
    // mask_blend takes its third operand where the bit is set, so set lanes take a.
    static type select(mask m, type a, type b) { return _mm512_mask_blend_pd(m, b, a); }
    static bits to_bits(type a) { return _mm512_castpd_si512(a); }
    static type from_bits(bits b) { return _mm512_castsi512_pd(b); }
    static bits broadcast_bits(uint64_t x) { return _mm512_set1_epi64(static_cast<int64_t>(x)); }
    static bits add_bits(bits a, bits b) { return _mm512_add_epi64(a, b); }
    static bits and_bits(bits a, bits b) { return _mm512_and_si512(a, b); }
    template <int n>
    static bits shift_left(bits a) {
        return _mm512_maskz_slli_epi64(all, a, n);
    }
    // testn sets a bit where a AND a is zero, that is, where the whole 64-bit lane is zero.
    static mask bits_zero(bits a) { return _mm512_testn_epi64_mask(a, a); }
    static bits lookup(const uint64_t* table, bits index) {
        alignas(64) uint64_t i[lanes];
        _mm512_store_si512(i, index);
        // _mm512_set_epi64 lists lane 7 first, so table[i[0]] lands in lane 0.
        return _mm512_set_epi64(
            static_cast<int64_t>(table[i[7]]), static_cast<int64_t>(table[i[6]]),
            static_cast<int64_t>(table[i[5]]), static_cast<int64_t>(table[i[4]]),
            static_cast<int64_t>(table[i[3]]), static_cast<int64_t>(table[i[2]]),
            static_cast<int64_t>(table[i[1]]), static_cast<int64_t>(table[i[0]]));
    }
    static void lookup_pair(const uint64_t* table, bits index, bits& first, bits& second) {
        alignas(64) uint64_t i[lanes];
        _mm512_store_si512(i, index);
        const auto pair = [&](int lane) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i[lane]));
        };
        // even holds the pairs of lanes 0, 2, 4, 6 in its four 128-bit blocks, odd those of 1, 3,
        // 5, 7; unpacking block by block gives the lanes in order.
        const auto join = [](__m256i low, __m256i high) {
            const __m512i zero = _mm512_setzero_si512();
            // Places low in the lower 256 bits of a zeroed register and high in the upper 256
            // bits.
            return _mm512_maskz_inserti64x4(all, _mm512_maskz_inserti64x4(all, zero, low, 0), high,
                                            1);
        };
        const __m512i even =
            join(_mm256_set_m128i(pair(2), pair(0)), _mm256_set_m128i(pair(6), pair(4)));
        const __m512i odd =
            join(_mm256_set_m128i(pair(3), pair(1)), _mm256_set_m128i(pair(7), pair(5)));
        // first = {table[i0], ..., table[i7]}, and unpackhi gives second the entry one past each.
        first = _mm512_maskz_unpacklo_epi64(all, even, odd);
        second = _mm512_maskz_unpackhi_epi64(all, even, odd);
    }
    using halves = __m512;
    static type widen_low(halves v) {
        // Extracts floats 0 to 7 for widen_low, and floats 8 to 15 for widen_high below.
        return _mm512_maskz_cvtps_pd(all, _mm512_maskz_extractf32x8_ps(all, v, 0));
    }
    static type widen_high(halves v) {
        return _mm512_maskz_cvtps_pd(all, _mm512_maskz_extractf32x8_ps(all, v, 1));
    }
    static halves narrow(type low, type high) {
        // insertf32x8 writes sixteen float lanes, so it takes a 16-bit mask.
        constexpr __mmask16 every = 0xFFFF;
        const __m256 l = _mm512_maskz_cvtpd_ps(all, low);
        const __m256 h = _mm512_maskz_cvtpd_ps(all, high);
        // low's eight rounded floats fill lanes 0 to 7 and high's fill lanes 8 to 15, reversing
        // widen_low and widen_high.
        return _mm512_maskz_insertf32x8(
            every, _mm512_maskz_insertf32x8(every, _mm512_setzero_ps(), l, 0), h, 1);
    }
};

}  // namespace
}  // namespace dakro::kernels
