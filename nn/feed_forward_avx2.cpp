// AVX2 double affine kernel. Lane layout: one ymm holds 4 consecutive output columns of one row;
// a register block is 6 rows x 8 columns (12 accumulators), each lane its own ascending chain
// over i.
#if defined(__x86_64__)

#include <immintrin.h>

#include "nn/feed_forward_kernels.h"

namespace dakro::ff_kernels {

namespace {

constexpr size_t block_rows = 6;
constexpr size_t vectors = 2;
constexpr size_t panel_width = 4 * vectors;

// acc[q][v] = sum over i of xs[i][q] * panel[i][4v .. 4v + 3], then bias, rounded and stored.
void block_kernel(size_t in, const double* xs, const double* panel, const double* bias,
                  size_t row_count, size_t col_count, float* y, size_t ldy) {
    __m256d acc[block_rows][vectors];
    for (size_t q = 0; q < block_rows; ++q) {
        for (size_t v = 0; v < vectors; ++v) acc[q][v] = _mm256_setzero_pd();
    }
    for (size_t i = 0; i < in; ++i) {
        const double* w = panel + i * panel_width;
        const __m256d w0 = _mm256_loadu_pd(w);
        const __m256d w1 = _mm256_loadu_pd(w + 4);
        const double* xi = xs + i * block_rows;
        for (size_t q = 0; q < block_rows; ++q) {
            const __m256d xv = _mm256_broadcast_sd(xi + q);
            acc[q][0] = _mm256_fmadd_pd(xv, w0, acc[q][0]);
            acc[q][1] = _mm256_fmadd_pd(xv, w1, acc[q][1]);
        }
    }
    alignas(32) float lanes[4];
    for (size_t q = 0; q < row_count; ++q) {
        float* y_row = y + q * ldy;
        for (size_t v = 0; v < vectors; ++v) {
            const size_t c0 = 4 * v;
            if (c0 >= col_count) break;
            const __m256d sum =
                bias != nullptr ? _mm256_add_pd(acc[q][v], _mm256_loadu_pd(bias + c0)) : acc[q][v];
            const __m128 rounded = _mm256_cvtpd_ps(sum);
            if (col_count - c0 >= 4) {
                _mm_storeu_ps(y_row + c0, rounded);
            } else {
                _mm_store_ps(lanes, rounded);
                for (size_t c = 0; c < col_count - c0; ++c) y_row[c0 + c] = lanes[c];
            }
        }
    }
}

}  // namespace

void affine_f64_avx2(size_t rows, size_t in, size_t out, const float* x, const float* w,
                     const float* b, float* y) {
    run_blocked_affine(rows, in, out, x, w, b, y, block_rows, panel_width, block_kernel);
}

}  // namespace dakro::ff_kernels

#endif
