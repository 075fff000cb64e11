// AVX-512 double affine kernel. Lane layout: one zmm holds 8 consecutive output columns of one
// row; a register block is 6 rows x 32 columns (24 accumulators), each lane its own ascending
// chain over i.
#if defined(__x86_64__)

#include <immintrin.h>

#include "nn/feed_forward_kernels.h"

namespace dakro::ff_kernels {

namespace {

constexpr size_t block_rows = 6;
constexpr size_t vectors = 4;
constexpr size_t panel_width = 8 * vectors;

// acc[q][v] = sum over i of xs[i][q] * panel[i][8v .. 8v + 7], then bias, rounded and stored.
void block_kernel(size_t in, const double* xs, const double* panel, const double* bias,
                  size_t row_count, size_t col_count, float* y, size_t ldy) {
    __m512d acc[block_rows][vectors];
    for (size_t q = 0; q < block_rows; ++q) {
        for (size_t v = 0; v < vectors; ++v) acc[q][v] = _mm512_setzero_pd();
    }
    for (size_t i = 0; i < in; ++i) {
        const double* w = panel + i * panel_width;
        const __m512d w0 = _mm512_loadu_pd(w);
        const __m512d w1 = _mm512_loadu_pd(w + 8);
        const __m512d w2 = _mm512_loadu_pd(w + 16);
        const __m512d w3 = _mm512_loadu_pd(w + 24);
        const double* xi = xs + i * block_rows;
        for (size_t q = 0; q < block_rows; ++q) {
            const __m512d xv = _mm512_set1_pd(xi[q]);
            acc[q][0] = _mm512_fmadd_pd(xv, w0, acc[q][0]);
            acc[q][1] = _mm512_fmadd_pd(xv, w1, acc[q][1]);
            acc[q][2] = _mm512_fmadd_pd(xv, w2, acc[q][2]);
            acc[q][3] = _mm512_fmadd_pd(xv, w3, acc[q][3]);
        }
    }
    for (size_t q = 0; q < row_count; ++q) {
        float* y_row = y + q * ldy;
        for (size_t v = 0; v < vectors; ++v) {
            const size_t c0 = 8 * v;
            if (c0 >= col_count) break;
            const size_t left = col_count - c0;
            const __mmask8 mask = left >= 8 ? 0xFF : static_cast<__mmask8>((1u << left) - 1);
            const __m512d sum =
                bias != nullptr ? _mm512_add_pd(acc[q][v], _mm512_loadu_pd(bias + c0)) : acc[q][v];
            _mm256_mask_storeu_ps(y_row + c0, mask, _mm512_maskz_cvtpd_ps(mask, sum));
        }
    }
}

}  // namespace

void affine_f64_avx512(size_t rows, size_t in, size_t out, const float* x, const float* w,
                       const float* b, float* y) {
    run_blocked_affine(rows, in, out, x, w, b, y, block_rows, panel_width, block_kernel);
}

}  // namespace dakro::ff_kernels

#endif
