/*
 * Supplies the AVX-512 micro-kernel that gemm_blocked drives: each call holds an R x 32 tile of C
 * in registers, adds kc fused multiply-adds per element in ascending k, then stores it back.
 */
#include <immintrin.h>

#include "core/gemm_blocked.h"
#include "core/isa_kernels.h"

namespace dakro::isa {

namespace {

// 12 rows x 32 columns: 24 accumulators, two B vectors, and A broadcast straight from memory,
// which fills the 32 vector registers without spilling.
struct Avx512Kernel {
    static constexpr size_t MR = 12, NR = 32, KC = 256, NC = 1024;

    template <size_t R>
    static void run(size_t kc, const float* pa, const float* pb, float* c, size_t ldc) {
        // Only R rows are loaded and stored, so a strip shorter than MR never touches C past its
        // last row.
        __m512 lo[R], hi[R];
#pragma GCC unroll 16
        for (size_t r = 0; r < R; ++r) {
            lo[r] = _mm512_loadu_ps(c + r * ldc);
            hi[r] = _mm512_loadu_ps(c + r * ldc + 16);
        }
        for (size_t k = 0; k < kc; ++k, pa += MR, pb += NR) {
            // Aligned loads hold: each packed k row is 32 floats (128 bytes), and every panel
            // starts a multiple of 32 floats into 64-byte aligned scratch.
            const __m512 b0 = _mm512_load_ps(pb);
            const __m512 b1 = _mm512_load_ps(pb + 16);
#pragma GCC unroll 16
            for (size_t r = 0; r < R; ++r) {
                const __m512 a = _mm512_set1_ps(pa[r]);
                lo[r] = _mm512_fmadd_ps(a, b0, lo[r]);
                hi[r] = _mm512_fmadd_ps(a, b1, hi[r]);
            }
        }
#pragma GCC unroll 16
        for (size_t r = 0; r < R; ++r) {
            _mm512_storeu_ps(c + r * ldc, lo[r]);
            _mm512_storeu_ps(c + r * ldc + 16, hi[r]);
        }
    }
};

}  // namespace

void gemm_accumulate_avx512(size_t M, size_t K, size_t N, const float* A, size_t a_row,
                            size_t a_col, const float* B, size_t b_row, size_t b_col, float* C,
                            size_t ldc) {
    gemm_blocked<Avx512Kernel>(M, K, N, A, a_row, a_col, B, b_row, b_col, C, ldc);
}

}  // namespace dakro::isa
