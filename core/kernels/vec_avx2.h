/*
 * Wraps AVX2 and FMA intrinsics in two structs of static functions, F32x8 for eight floats and
 * F64x4 for four doubles, so templated kernels can be written once against shared names such as
 * load, fma and select. F64x4 also converts between doubles and floats, builds gather offsets from
 * a stride, and provides masks, bit views and table lookups for the vector math. Memory loads and
 * stores are unaligned. The *_partial forms move only the first n lanes through an aligned local
 * buffer, so memory past n is never touched. Everything sits in an anonymous namespace, so each
 * including source gets its own copy.
 */
#pragma once

// AVX2 + FMA vector types (see core/kernels/vec.h). Include only from *_avx2.cpp sources.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace dakro::kernels {
namespace {

struct F32x8 {
    using type = __m256;
    static constexpr size_t lanes = 8;

    static type zero() { return _mm256_setzero_ps(); }
    static type broadcast(float x) { return _mm256_set1_ps(x); }
    static type load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, type v) { _mm256_storeu_ps(p, v); }
    static type add(type a, type b) { return _mm256_add_ps(a, b); }
    static type sub(type a, type b) { return _mm256_sub_ps(a, b); }
    static type mul(type a, type b) { return _mm256_mul_ps(a, b); }
    static type div(type a, type b) { return _mm256_div_ps(a, b); }
    static type sqrt(type a) { return _mm256_sqrt_ps(a); }
    // Computes a * b + c with one rounding; the NEON wrapper reorders vfmaq's arguments to give
    // the same meaning.
    static type fma(type a, type b, type c) { return _mm256_fmadd_ps(a, b, c); }
    // Where either lane is NaN, or both are zeros of either sign, the instruction returns b, so
    // max is not symmetric in its arguments.
    static type max(type a, type b) { return _mm256_max_ps(a, b); }
};

struct F64x4 {
    using type = __m256d;
    using index_type = __m256i;
    using floats = __m128;
    static constexpr size_t lanes = 4;

    static type zero() { return _mm256_setzero_pd(); }
    static type broadcast(double x) { return _mm256_set1_pd(x); }
    static type load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, type v) { _mm256_storeu_pd(p, v); }
    // Stores all four lanes into an aligned scratch array and copies only the first n, so p needs
    // room for just n doubles; n = 0 writes nothing.
    static void store_partial(double* p, type v, size_t n) {
        alignas(32) double t[lanes];
        _mm256_store_pd(t, v);
        for (size_t l = 0; l < n; ++l) p[l] = t[l];
    }
    // Reads four floats (16 bytes) and widens each exactly to double.
    static type widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    // Reads only n floats; the zero-initialised buffer leaves the rest 0.0f, so n = 3 yields
    // {p[0], p[1], p[2], 0.0}.
    static type widen_partial(const float* p, size_t n) {
        alignas(16) float t[lanes] = {};
        for (size_t l = 0; l < n; ++l) t[l] = p[l];
        return _mm256_cvtps_pd(_mm_load_ps(t));
    }
    // Each double is rounded to float under the current rounding mode.
    static void round_store(float* p, type v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    static void round_store_partial(float* p, type v, size_t n) {
        alignas(16) float t[lanes];
        _mm_store_ps(t, _mm256_cvtpd_ps(v));
        for (size_t l = 0; l < n; ++l) p[l] = t[l];
    }
    // v is rounded to float before the float addition, so each lane is rounded twice.
    static void add_rounded(float* p, type v) {
        _mm_storeu_ps(p, _mm_add_ps(_mm_loadu_ps(p), _mm256_cvtpd_ps(v)));
    }
    static floats round(type v) { return _mm256_cvtpd_ps(v); }
    static floats floats_load(const float* p) { return _mm_loadu_ps(p); }
    static void floats_store(float* p, floats v) { _mm_storeu_ps(p, v); }
    static floats floats_add(floats a, floats b) { return _mm_add_ps(a, b); }
    // Lane l gets the element offset l * stride, and lanes at or past count get 0, so a gather
    // there rereads p[0] rather than reaching past the last element; stride 3, count 2 gives {0,
    // 3, 0, 0}.
    static index_type index(size_t stride, size_t count) {
        alignas(32) long long offsets[lanes];
        for (size_t l = 0; l < lanes; ++l) {
            offsets[l] = l < count ? static_cast<long long>(l * stride) : 0;
        }
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets));
    }
    static type gather(const float* p, index_type index) {
        // Scale 4 turns element offsets into byte offsets for floats, and the gathered floats are
        // widened to doubles.
        return _mm256_cvtps_pd(_mm256_i64gather_ps(p, index, 4));
    }
    static type add(type a, type b) { return _mm256_add_pd(a, b); }
    static type sub(type a, type b) { return _mm256_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm256_mul_pd(a, b); }
    static type div(type a, type b) { return _mm256_div_pd(a, b); }
    static type sqrt(type a) { return _mm256_sqrt_pd(a); }
    static type fma(type a, type b, type c) { return _mm256_fmadd_pd(a, b, c); }

    // For the vector math. Masks are lanes of all ones; table lookups are single loads, the
    // gather instruction being far slower on processors whose microcode guards it.
    using mask = __m256d;
    using bits = __m256i;
    // -0.0 has only the sign bit set, so andnot clears that bit and keeps every other bit of a.
    static type abs(type a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static type negate(type a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
    // Ordered, non-signalling comparisons: a NaN in either operand gives a false lane.
    static mask lt(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static mask le(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static mask gt(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static mask eq(type a, type b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    // A NaN is the only value unordered with itself, so exactly the NaN lanes are set.
    static mask unordered(type a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    static mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
    static mask either(mask a, mask b) { return _mm256_or_pd(a, b); }
    // Gives lanes set in a and clear in b; andnot complements its first operand, hence the swapped
    // order.
    static mask but_not(mask a, mask b) { return _mm256_andnot_pd(b, a); }
    // Collects each lane's sign bit, lane 0 in bit 0; with all-ones masks all four true lanes give
    // 0xf.
    static unsigned bitmask(mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static bool any_of(mask m) { return bitmask(m) != 0; }
    static bool all_of(mask m) { return bitmask(m) == 0xf; }
    // blendv takes its second operand where the mask's sign bit is set, so true lanes take a and
    // false lanes take b.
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
    // Spills the indices and reads table[i] with one scalar load per lane; every index must lie
    // inside the table. _mm256_set_epi64x lists lane 3 first, so table[i[0]] lands in lane 0.
    static bits lookup(const uint64_t* table, bits index) {
        alignas(32) uint64_t i[lanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(i), index);
        return _mm256_set_epi64x(
            static_cast<int64_t>(table[i[3]]), static_cast<int64_t>(table[i[2]]),
            static_cast<int64_t>(table[i[1]]), static_cast<int64_t>(table[i[0]]));
    }
    // For each lane, one 16-byte load reads table[i] and table[i + 1]. first receives the entries
    // at i, and second receives those at i + 1.
    static void lookup_pair(const uint64_t* table, bits index, bits& first, bits& second) {
        alignas(32) uint64_t i[lanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(i), index);
        const auto pair = [&](int lane) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i[lane]));
        };
        const __m256i even = _mm256_set_m128i(pair(2), pair(0));  // lanes 0 and 2
        const __m256i odd = _mm256_set_m128i(pair(3), pair(1));   // lanes 1 and 3
        // Unpacking works within each 128-bit half, pairing even's and odd's low entries, so first
        // = {table[i0], table[i1], table[i2], table[i3]}; unpackhi gives the entries one past
        // each.
        first = _mm256_unpacklo_epi64(even, odd);
        second = _mm256_unpackhi_epi64(even, odd);
    }
    using halves = __m256;
    // halves holds eight floats: widen_low converts floats 0 to 3 and widen_high floats 4 to 7,
    // and narrow rounds both back into one vector in that order.
    static type widen_low(halves v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
    static type widen_high(halves v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
    static halves narrow(type low, type high) {
        return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    }
};

}  // namespace
}  // namespace dakro::kernels
