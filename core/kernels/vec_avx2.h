#pragma once

// AVX2 + FMA vector types (see core/kernels/vec.h). Include only from *_avx2.cpp sources.

#include <immintrin.h>

#include <cstddef>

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
    static type fma(type a, type b, type c) { return _mm256_fmadd_ps(a, b, c); }
};

struct F64x4 {
    using type = __m256d;
    using index_type = __m256i;
    using narrow = __m128;
    static constexpr size_t lanes = 4;

    static type zero() { return _mm256_setzero_pd(); }
    static type broadcast(double x) { return _mm256_set1_pd(x); }
    static type load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, type v) { _mm256_storeu_pd(p, v); }
    static void store_partial(double* p, type v, size_t n) {
        alignas(32) double t[lanes];
        _mm256_store_pd(t, v);
        for (size_t l = 0; l < n; ++l) p[l] = t[l];
    }
    static type widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static type widen_partial(const float* p, size_t n) {
        alignas(16) float t[lanes] = {};
        for (size_t l = 0; l < n; ++l) t[l] = p[l];
        return _mm256_cvtps_pd(_mm_load_ps(t));
    }
    static void round_store(float* p, type v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    static void round_store_partial(float* p, type v, size_t n) {
        alignas(16) float t[lanes];
        _mm_store_ps(t, _mm256_cvtpd_ps(v));
        for (size_t l = 0; l < n; ++l) p[l] = t[l];
    }
    static void add_rounded(float* p, type v) {
        _mm_storeu_ps(p, _mm_add_ps(_mm_loadu_ps(p), _mm256_cvtpd_ps(v)));
    }
    static narrow round(type v) { return _mm256_cvtpd_ps(v); }
    static narrow narrow_load(const float* p) { return _mm_loadu_ps(p); }
    static void narrow_store(float* p, narrow v) { _mm_storeu_ps(p, v); }
    static narrow narrow_add(narrow a, narrow b) { return _mm_add_ps(a, b); }
    static index_type index(size_t stride, size_t count) {
        alignas(32) long long offsets[lanes];
        for (size_t l = 0; l < lanes; ++l) {
            offsets[l] = l < count ? static_cast<long long>(l * stride) : 0;
        }
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets));
    }
    static type gather(const float* p, index_type index) {
        return _mm256_cvtps_pd(_mm256_i64gather_ps(p, index, 4));
    }
    static type add(type a, type b) { return _mm256_add_pd(a, b); }
    static type sub(type a, type b) { return _mm256_sub_pd(a, b); }
    static type mul(type a, type b) { return _mm256_mul_pd(a, b); }
    static type div(type a, type b) { return _mm256_div_pd(a, b); }
    static type sqrt(type a) { return _mm256_sqrt_pd(a); }
    static type fma(type a, type b, type c) { return _mm256_fmadd_pd(a, b, c); }
};

}  // namespace
}  // namespace dakro::kernels
