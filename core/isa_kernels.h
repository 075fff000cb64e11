#pragma once

// Kernels compiled for wider instruction sets (simd_avx2.cpp, simd_avx512.cpp).
// Each has the contract of its portable counterpart in simd.h or gemm.h; call one only after
// cpu::active() has reported its instruction set.

#include <cstddef>

namespace dakro::isa {

void accumulate_row_avx2(float* dst, const float* src, float alpha, size_t n);
void accumulate_row_avx512(float* dst, const float* src, float alpha, size_t n);

void gemm_accumulate_avx2(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                          const float* B, size_t b_row, size_t b_col, float* C, size_t ldc);
void gemm_accumulate_avx512(size_t M, size_t K, size_t N, const float* A, size_t a_row,
                            size_t a_col, const float* B, size_t b_row, size_t b_col, float* C,
                            size_t ldc);

}  // namespace dakro::isa
