#include "core/gemm.h"

#include <cmath>

#include "core/cpu.h"
#include "core/isa_kernels.h"
#include "core/simd.h"

namespace dakro {

void gemm_accumulate(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                     const float* B, size_t b_row, size_t b_col, float* C, size_t ldc) {
#if defined(__x86_64__)
    switch (cpu::active()) {
        case cpu::Isa::Avx512:
            return isa::gemm_accumulate_avx512(M, K, N, A, a_row, a_col, B, b_row, b_col, C, ldc);
        case cpu::Isa::Avx2:
            return isa::gemm_accumulate_avx2(M, K, N, A, a_row, a_col, B, b_row, b_col, C, ldc);
        default:
            break;
    }
#endif
    // Portable path: each row of C takes its k steps in ascending order, a whole row per step
    // (through the row kernel, NEON on arm64, when B's rows are contiguous).
    for (size_t i = 0; i < M; ++i) {
        float* c_row = C + i * ldc;
        for (size_t k = 0; k < K; ++k) {
            const float a = A[i * a_row + k * a_col];
            const float* b = B + k * b_row;
            if (b_col == 1) {
                simd::accumulate_row(c_row, b, a, N);
            } else {
                for (size_t j = 0; j < N; ++j) c_row[j] = std::fma(a, b[j * b_col], c_row[j]);
            }
        }
    }
}

}  // namespace dakro
