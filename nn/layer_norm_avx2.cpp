// AVX2 lanes for the layer norm: 4 doubles per ymm.
#if defined(__x86_64__)

#include <immintrin.h>

#include "nn/layer_norm_kernels.h"
#include "nn/layer_norm_rows.h"

namespace dakro::ln_kernels {

namespace {

// Lane policy for forward_rows and backward_rows: four doubles per register, with floats widened
// on load and rounded back on store.
struct Avx2Lanes {
    static constexpr size_t lanes = 4;
    using D = __m256d;
    using I = __m256i;

    static D zero() { return _mm256_setzero_pd(); }
    static D set1(double v) { return _mm256_set1_pd(v); }
    // Lanes at or past count get offset 0, so a short final block re-reads the block's first row
    // instead of reading beyond the rows. For example, stride 5 with count 2 gives offsets 0, 5,
    // 0, 0.
    static I index(size_t stride, size_t count) {
        alignas(32) long long offsets[lanes];
        for (size_t l = 0; l < lanes; ++l) {
            offsets[l] = l < count ? static_cast<long long>(l * stride) : 0;
        }
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets));
    }
    static D gather(const float* p, I index) {
        // Scale 4 turns element offsets into byte offsets of floats.
        return _mm256_cvtps_pd(_mm256_i64gather_ps(p, index, 4));
    }
    static D load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static D load_doubles(const double* p) { return _mm256_loadu_pd(p); }
    static void round_store(float* p, D v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    static void add_rounded(float* p, D v) {
        // The product is rounded to float before a single-precision add, matching the scalar tail
        // dw[j] + float(xhat * dy).
        _mm_storeu_ps(p, _mm_add_ps(_mm_loadu_ps(p), _mm256_cvtpd_ps(v)));
    }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D div(D a, D b) { return _mm256_div_pd(a, b); }
    static D sqrt(D a) { return _mm256_sqrt_pd(a); }
    static D fma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    static void to_array(D v, double* out) { _mm256_storeu_pd(out, v); }
};

}  // namespace

// Each entry instantiates the shared row template with these lanes.
void forward_avx2(const float* x, size_t rows, size_t n, float eps, const float* w, const float* b,
                  float* out) {
    forward_rows<Avx2Lanes>(x, rows, n, eps, w, b, out);
}

void backward_avx2(const float* x, const float* g, const float* w, size_t rows, size_t n, float eps,
                   float* dx, float* dw) {
    backward_rows<Avx2Lanes>(x, g, w, rows, n, eps, dx, dw);
}

}  // namespace dakro::ln_kernels

#endif
