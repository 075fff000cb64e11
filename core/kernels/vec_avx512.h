#pragma once

// AVX-512 vector types (see core/kernels/vec.h). Include only from *_avx512.cpp sources.

#include <immintrin.h>

#include <cstddef>

namespace dakro::kernels {
namespace {

// sqrt, the conversions and the gather use their masked forms with every lane selected: GCC 12's
// plain forms start from an undefined register and warn about it.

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
    static type sqrt(type a) { return _mm512_maskz_sqrt_ps(0xFFFF, a); }
    static type fma(type a, type b, type c) { return _mm512_fmadd_ps(a, b, c); }
};

struct F64x8 {
    using type = __m512d;
    using index_type = __m512i;
    using narrow = __m256;
    static constexpr size_t lanes = 8;
    static constexpr __mmask8 all = 0xFF;

    // Lanes 0 .. n - 1 (n <= lanes).
    static __mmask8 first(size_t n) {
        return n >= lanes ? all : static_cast<__mmask8>((1u << n) - 1);
    }

    static type zero() { return _mm512_setzero_pd(); }
    static type broadcast(double x) { return _mm512_set1_pd(x); }
    static type load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, type v) { _mm512_storeu_pd(p, v); }
    static void store_partial(double* p, type v, size_t n) {
        _mm512_mask_storeu_pd(p, first(n), v);
    }
    static type widen(const float* p) { return _mm512_maskz_cvtps_pd(all, _mm256_loadu_ps(p)); }
    static type widen_partial(const float* p, size_t n) {
        return _mm512_maskz_cvtps_pd(all, _mm256_maskz_loadu_ps(first(n), p));
    }
    static void round_store(float* p, type v) {
        _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(all, v));
    }
    static void round_store_partial(float* p, type v, size_t n) {
        _mm256_mask_storeu_ps(p, first(n), _mm512_maskz_cvtpd_ps(all, v));
    }
    static void add_rounded(float* p, type v) {
        _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm512_maskz_cvtpd_ps(all, v)));
    }
    static narrow round(type v) { return _mm512_maskz_cvtpd_ps(all, v); }
    static narrow narrow_load(const float* p) { return _mm256_loadu_ps(p); }
    static void narrow_store(float* p, narrow v) { _mm256_storeu_ps(p, v); }
    static narrow narrow_add(narrow a, narrow b) { return _mm256_add_ps(a, b); }
    static index_type index(size_t stride, size_t count) {
        alignas(64) long long offsets[lanes];
        for (size_t l = 0; l < lanes; ++l) {
            offsets[l] = l < count ? static_cast<long long>(l * stride) : 0;
        }
        return _mm512_load_si512(offsets);
    }
    static type gather(const float* p, index_type index) {
        return _mm512_maskz_cvtps_pd(
            all, _mm512_mask_i64gather_ps(_mm256_setzero_ps(), all, index, p, 4));
    }
    static type add(type a, type b) { return _mm512_add_pd(a, b); }
    static type sub(type a, type b) { return _mm512_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm512_mul_pd(a, b); }
    static type div(type a, type b) { return _mm512_div_pd(a, b); }
    static type sqrt(type a) { return _mm512_maskz_sqrt_pd(all, a); }
    static type fma(type a, type b, type c) { return _mm512_fmadd_pd(a, b, c); }
};

}  // namespace
}  // namespace dakro::kernels
