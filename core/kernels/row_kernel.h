#pragma once

// The row kernel written once over a float vector type (core/kernels/vec.h), and the matrix
// product driven by a row kernel. Everything here has internal linkage, so each instruction set
// gets its own copy.

#include <cmath>
#include <cstddef>

namespace dakro::kernels {
namespace {

// dst[j] = fma(alpha, src[j], dst[j]): two vectors per step, then one, then single lanes; each
// lane is its own fused multiply-add, so the split never changes a result.
template <class F32>
void accumulate_row_lanes(float* dst, const float* src, float alpha, size_t n) {
    constexpr size_t L = F32::lanes;
    const typename F32::type a = F32::broadcast(alpha);
    size_t j = 0;
    for (; j + 2 * L <= n; j += 2 * L) {
        F32::store(dst + j, F32::fma(a, F32::load(src + j), F32::load(dst + j)));
        F32::store(dst + j + L, F32::fma(a, F32::load(src + j + L), F32::load(dst + j + L)));
    }
    for (; j + L <= n; j += L) {
        F32::store(dst + j, F32::fma(a, F32::load(src + j), F32::load(dst + j)));
    }
    // The C library's fmaf (compiled for a set with FMA, the same instruction on one lane).
    for (; j < n; ++j) dst[j] = std::fmaf(alpha, src[j], dst[j]);
}

using RowKernel = void (*)(float* dst, const float* src, float alpha, size_t n);

// C += A x B with the contract of KernelTable::gemm_accumulate: each row of C takes its k steps
// in ascending order, a whole row per step through `row` when B's rows are contiguous.
template <RowKernel row>
void gemm_by_rows(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                  const float* B, size_t b_row, size_t b_col, float* C, size_t ldc) {
    for (size_t i = 0; i < M; ++i) {
        float* c_row = C + i * ldc;
        for (size_t k = 0; k < K; ++k) {
            const float a = A[i * a_row + k * a_col];
            const float* b = B + k * b_row;
            if (b_col == 1) {
                row(c_row, b, a, N);
            } else {
                for (size_t j = 0; j < N; ++j) c_row[j] = std::fmaf(a, b[j * b_col], c_row[j]);
            }
        }
    }
}

}  // namespace
}  // namespace dakro::kernels
