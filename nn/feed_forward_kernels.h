#pragma once

// Double-precision affine kernels of the feed-forward block.
//
// Every path computes, for each output (r, k), the chain acc = 0.0; for i ascending,
// acc = acc + double(x[r][i]) * double(W[i][k]); then acc + double(b[k]) when b is given; the
// result rounded to float. The products of two widened floats are exact in double, so a fused
// multiply-add step gives the same bits as the separate multiply and add, and the vector kernels
// use it. Lanes run across output columns k, each lane its own ascending chain.

#include <cstddef>

namespace dakro::ff_kernels {

// x is [rows, in], W is [in, out], b is [out] or null, y is [rows, out].
void affine_f64(size_t rows, size_t in, size_t out, const float* x, const float* w, const float* b,
                float* y);
void affine_f64_scalar(size_t rows, size_t in, size_t out, const float* x, const float* w,
                       const float* b, float* y);
void affine_f64_avx2(size_t rows, size_t in, size_t out, const float* x, const float* w,
                     const float* b, float* y);
void affine_f64_avx512(size_t rows, size_t in, size_t out, const float* x, const float* w,
                       const float* b, float* y);

// One register block: acc[q][c] = sum over i of xs[i][q] * panel[i][c] for q < block rows and
// c < panel width, plus bias[c] when bias is given, rounded and stored for q < row_count and
// c < col_count at y[q * ldy + c]. xs and panel hold widened, zero-padded values.
using BlockKernel = void (*)(size_t in, const double* xs, const double* panel, const double* bias,
                             size_t row_count, size_t col_count, float* y, size_t ldy);

// The blocking shared by the vector kernels, compiled for the baseline instruction set: packs W
// into column panels of panel_width and x into blocks of block_rows interleaved rows, then runs
// `kernel` over every block.
void run_blocked_affine(size_t rows, size_t in, size_t out, const float* x, const float* w,
                        const float* b, float* y, size_t block_rows, size_t panel_width,
                        BlockKernel kernel);

}  // namespace dakro::ff_kernels
