// AVX2 double affine kernel. Lane layout: one ymm holds 4 consecutive output columns of one row;
// a register block is 6 rows x 8 columns (12 accumulators), each lane its own ascending chain
// over i.
#if defined(__x86_64__)

#include <immintrin.h>

#include "nn/feed_forward_blocked.h"
#include "nn/feed_forward_kernels.h"

namespace dakro::ff_kernels {

namespace {

// Kernel for blocked_affine with 6 rows and two 4-double vectors per row, so each panel covers 8
// output columns.
struct Avx2Affine {
    static constexpr size_t rows = 6;
    static constexpr size_t vectors = 2;
    static constexpr size_t width = 4 * vectors;

    // Converts four floats per vector step and finishes any remainder one at a time; n 10 takes
    // two vector steps and two scalar ones.
    static void widen(const float* src, double* dst, size_t n) {
        size_t j = 0;
        for (; j + 4 <= n; j += 4)
            _mm256_storeu_pd(dst + j, _mm256_cvtps_pd(_mm_loadu_ps(src + j)));
        for (; j < n; ++j) dst[j] = static_cast<double>(src[j]);
    }

    static void block(size_t in, const double* xs, const double* panel, const double* bias,
                      size_t row_count, size_t col_count, float* y, size_t ldy) {
        __m256d acc[rows][vectors];
        // Fully unrolled so that the accumulators live in registers.
#pragma GCC unroll 8
        for (size_t q = 0; q < rows; ++q) {
#pragma GCC unroll 4
            for (size_t v = 0; v < vectors; ++v) acc[q][v] = _mm256_setzero_pd();
        }
        // For each i, the 8 panel weights are loaded once and xs[q][i] is broadcast for all 6
        // rows. Padded rows of xs are zero and their results are never stored.
        for (size_t i = 0; i < in; ++i) {
            const double* w = panel + i * width;
            const __m256d w0 = _mm256_loadu_pd(w);
            const __m256d w1 = _mm256_loadu_pd(w + 4);
#pragma GCC unroll 8
            for (size_t q = 0; q < rows; ++q) {
                const __m256d xv = _mm256_broadcast_sd(xs + q * in + i);
                acc[q][0] = _mm256_fmadd_pd(xv, w0, acc[q][0]);
                acc[q][1] = _mm256_fmadd_pd(xv, w1, acc[q][1]);
            }
        }
        alignas(16) float lanes[4];
        for (size_t q = 0; q < row_count; ++q) {
            float* y_row = y + q * ldy;
            // Only vectors that start before col_count are written: col_count 5 writes the whole
            // first vector and one lane of the second.
            for (size_t v = 0; v < vectors && 4 * v < col_count; ++v) {
                const size_t c0 = 4 * v;
                const __m256d sum = bias != nullptr
                                        ? _mm256_add_pd(acc[q][v], _mm256_loadu_pd(bias + c0))
                                        : acc[q][v];
                const __m128 rounded = _mm256_cvtpd_ps(sum);
                // A full group of four floats is stored straight into y. A partial group passes
                // through the lanes buffer, which _mm_store_ps needs 16-byte aligned, so nothing
                // is written past col_count.
                if (col_count - c0 >= 4) {
                    _mm_storeu_ps(y_row + c0, rounded);
                    continue;
                }
                _mm_store_ps(lanes, rounded);
                for (size_t c = 0; c < col_count - c0; ++c) y_row[c0 + c] = lanes[c];
            }
        }
    }
};

}  // namespace

void affine_avx2(size_t rows, size_t in, size_t out, const float* x, const float* w, const float* b,
                 float* y) {
    blocked_affine<Avx2Affine>(rows, in, out, x, w, b, y);
}

}  // namespace dakro::ff_kernels

#endif
