#include "core/gemm.h"

#include <cmath>

namespace dakro {

// Reference loop; the kernel work replaces it with dispatched, register-blocked code.
void gemm_accumulate(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                     const float* B, size_t b_row, size_t b_col, float* C, size_t ldc) {
    for (size_t i = 0; i < M; ++i) {
        float* c_row = C + i * ldc;
        for (size_t k = 0; k < K; ++k) {
            const float a = A[i * a_row + k * a_col];
            const float* b = B + k * b_row;
            for (size_t j = 0; j < N; ++j) c_row[j] = std::fma(a, b[j * b_col], c_row[j]);
        }
    }
}

}  // namespace dakro
