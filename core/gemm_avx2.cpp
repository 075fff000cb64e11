/*
 * Supplies the AVX2 micro-kernel that gemm_blocked drives: each call holds an R x 16 tile of C in
 * registers, adds kc fused multiply-adds per element in ascending k from the packed A strip and B
 * panel, then stores the tile back.
 */
#include <immintrin.h>

#include "core/gemm_blocked.h"
#include "core/isa_kernels.h"

namespace dakro::isa {

namespace {

// 6 rows x 16 columns: 12 accumulators, two B vectors and one A broadcast in the 16 registers.
struct Avx2Kernel {
    // MR * KC = 1536 floats sizes gemm_blocked's stack copy of the A strip.
    static constexpr size_t MR = 6, NR = 16, KC = 256, NC = 1024;

    template <size_t R>
    static void run(size_t kc, const float* pa, const float* pb, float* c, size_t ldc) {
        __m256 lo[R], hi[R];
#pragma GCC unroll 16
        for (size_t r = 0; r < R; ++r) {
            lo[r] = _mm256_loadu_ps(c + r * ldc);
            hi[r] = _mm256_loadu_ps(c + r * ldc + 8);
        }
        // pa steps by MR even when R < MR, since pack_a lays out MR values per k.
        for (size_t k = 0; k < kc; ++k, pa += MR, pb += NR) {
            const __m256 b0 = _mm256_load_ps(pb);
            const __m256 b1 = _mm256_load_ps(pb + 8);
#pragma GCC unroll 16
            for (size_t r = 0; r < R; ++r) {
                const __m256 a = _mm256_broadcast_ss(pa + r);
                lo[r] = _mm256_fmadd_ps(a, b0, lo[r]);
                hi[r] = _mm256_fmadd_ps(a, b1, hi[r]);
            }
        }
#pragma GCC unroll 16
        for (size_t r = 0; r < R; ++r) {
            _mm256_storeu_ps(c + r * ldc, lo[r]);
            _mm256_storeu_ps(c + r * ldc + 8, hi[r]);
        }
    }
};

}  // namespace

void gemm_accumulate_avx2(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                          const float* B, size_t b_row, size_t b_col, float* C, size_t ldc) {
    gemm_blocked<Avx2Kernel>(M, K, N, A, a_row, a_col, B, b_row, b_col, C, ldc);
}

}  // namespace dakro::isa
