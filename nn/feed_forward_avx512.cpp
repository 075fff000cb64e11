// AVX-512 double affine kernel. Lane layout: one zmm holds 8 consecutive output columns of one
// row; a register block is 6 rows x 32 columns (24 accumulators), each lane its own ascending
// chain over i.
#if defined(__x86_64__)

#include <immintrin.h>

#include "nn/feed_forward_blocked.h"
#include "nn/feed_forward_kernels.h"

namespace dakro::ff_kernels {

namespace {

// Kernel for blocked_affine with 6 rows and four 8-double vectors per row, so each panel covers 32
// output columns.
struct Avx512Affine {
    static constexpr size_t rows = 6;
    static constexpr size_t vectors = 4;
    static constexpr size_t width = 8 * vectors;

    // Each step converts up to 8 floats under a mask, so the tail needs no scalar loop and no load
    // or store reaches past n; n 11 uses mask 0xFF and then 0x07.
    static void widen(const float* src, double* dst, size_t n) {
        for (size_t j = 0; j < n; j += 8) {
            const __mmask8 mask = n - j >= 8 ? 0xFF : static_cast<__mmask8>((1u << (n - j)) - 1);
            _mm512_mask_storeu_pd(
                dst + j, mask, _mm512_maskz_cvtps_pd(mask, _mm256_maskz_loadu_ps(mask, src + j)));
        }
    }

    static void block(size_t in, const double* xs, const double* panel, const double* bias,
                      size_t row_count, size_t col_count, float* y, size_t ldy) {
        __m512d acc[rows][vectors];
        // Fully unrolled so that the accumulators live in registers.
#pragma GCC unroll 8
        for (size_t q = 0; q < rows; ++q) {
#pragma GCC unroll 4
            for (size_t v = 0; v < vectors; ++v) acc[q][v] = _mm512_setzero_pd();
        }
        // For each i, the 32 panel weights are loaded once and xs[q][i] is broadcast for all 6
        // rows into the 24 accumulators. Padded rows of xs are zero and their results are never
        // stored.
        for (size_t i = 0; i < in; ++i) {
            const double* w = panel + i * width;
            const __m512d w0 = _mm512_loadu_pd(w);
            const __m512d w1 = _mm512_loadu_pd(w + 8);
            const __m512d w2 = _mm512_loadu_pd(w + 16);
            const __m512d w3 = _mm512_loadu_pd(w + 24);
#pragma GCC unroll 8
            for (size_t q = 0; q < rows; ++q) {
                const __m512d xv = _mm512_set1_pd(xs[q * in + i]);
                acc[q][0] = _mm512_fmadd_pd(xv, w0, acc[q][0]);
                acc[q][1] = _mm512_fmadd_pd(xv, w1, acc[q][1]);
                acc[q][2] = _mm512_fmadd_pd(xv, w2, acc[q][2]);
                acc[q][3] = _mm512_fmadd_pd(xv, w3, acc[q][3]);
            }
        }
        for (size_t q = 0; q < row_count; ++q) {
            float* y_row = y + q * ldy;
            // Vectors that start at or past col_count are skipped by the loop condition.
            for (size_t v = 0; v < vectors && 8 * v < col_count; ++v) {
                const size_t c0 = 8 * v, left = col_count - c0;
                // left counts the columns still to store from c0; left 3 gives mask 0x07, and any
                // left of 8 or more gives a full mask.
                const __mmask8 mask = left >= 8 ? 0xFF : static_cast<__mmask8>((1u << left) - 1);
                const __m512d sum = bias != nullptr
                                        ? _mm512_add_pd(acc[q][v], _mm512_loadu_pd(bias + c0))
                                        : acc[q][v];
                // Conversion and store share the mask, so only lanes below col_count reach y.
                _mm256_mask_storeu_ps(y_row + c0, mask, _mm512_maskz_cvtpd_ps(mask, sum));
            }
        }
    }
};

}  // namespace

void affine_avx512(size_t rows, size_t in, size_t out, const float* x, const float* w,
                   const float* b, float* y) {
    blocked_affine<Avx512Affine>(rows, in, out, x, w, b, y);
}

}  // namespace dakro::ff_kernels

#endif
