// AVX-512 lanes for the layer norm: 8 doubles per zmm.
#if defined(__x86_64__)

#include <immintrin.h>

#include "nn/layer_norm_kernels.h"
#include "nn/layer_norm_rows.h"

namespace dakro::ln_kernels {

namespace {

// Eight-lane policy for the shared row templates. Every mask is 0xFF, so all eight lanes are
// active and the masked intrinsics act as their plain forms.
struct Avx512Lanes {
    static constexpr size_t lanes = 8;
    using D = __m512d;
    using I = __m512i;

    static D zero() { return _mm512_setzero_pd(); }
    static D set1(double v) { return _mm512_set1_pd(v); }
    // Unused lanes get offset 0, as in the AVX2 policy, so a partial row block re-reads its first
    // row instead of gathering past the last one.
    static I index(size_t stride, size_t count) {
        alignas(64) long long offsets[lanes];
        for (size_t l = 0; l < lanes; ++l) {
            offsets[l] = l < count ? static_cast<long long>(l * stride) : 0;
        }
        // offsets is declared 64-byte aligned because _mm512_load_si512 is an aligned load.
        return _mm512_load_si512(offsets);
    }
    static D gather(const float* p, I index) {
        // Eight floats are gathered into a ymm register, then widened to a zmm register of
        // doubles.
        return _mm512_maskz_cvtps_pd(
            0xFF, _mm512_mask_i64gather_ps(_mm256_setzero_ps(), 0xFF, index, p, 4));
    }
    static D load(const float* p) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)); }
    static D load_doubles(const double* p) { return _mm512_loadu_pd(p); }
    static void round_store(float* p, D v) { _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(0xFF, v)); }
    static void add_rounded(float* p, D v) {
        // Rounds the eight products to float first and adds in single precision, like the scalar
        // tail.
        _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm512_maskz_cvtpd_ps(0xFF, v)));
    }
    static D add(D a, D b) { return _mm512_add_pd(a, b); }
    static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D div(D a, D b) { return _mm512_div_pd(a, b); }
    static D sqrt(D a) { return _mm512_maskz_sqrt_pd(0xFF, a); }
    static D fma(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
    static void to_array(D v, double* out) { _mm512_storeu_pd(out, v); }
};

}  // namespace

// Both entries only instantiate the templates in layer_norm_rows.h with this policy.
void forward_avx512(const float* x, size_t rows, size_t n, float eps, const float* w,
                    const float* b, float* out) {
    forward_rows<Avx512Lanes>(x, rows, n, eps, w, b, out);
}

void backward_avx512(const float* x, const float* g, const float* w, size_t rows, size_t n,
                     float eps, float* dx, float* dw) {
    backward_rows<Avx512Lanes>(x, g, w, rows, n, eps, dx, dw);
}

}  // namespace dakro::ln_kernels

#endif
