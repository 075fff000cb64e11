#pragma once

#include <cstddef>

namespace dakro {

// C += A x B as fused multiply-add chains: for every (i, j), for k = 0 .. K-1 in ascending
// order, C[i][j] = fma(A(i, k), B(k, j), C[i][j]). The bits of every C[i][j] are those of that
// chain whatever kernel runs, so callers choose the start value (zeros, a bias) by filling C.
// A(i, k) = A[i * a_row + k * a_col], B(k, j) = B[k * b_row + j * b_col], C is row-major with
// row stride ldc. C must not overlap A or B. Runs on the widest instruction set that
// cpu::active() allows.
void gemm_accumulate(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                     const float* B, size_t b_row, size_t b_col, float* C, size_t ldc);

}  // namespace dakro
