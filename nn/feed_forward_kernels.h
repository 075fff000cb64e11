#pragma once

// Vector paths of the feed-forward block's double-precision affine map (sources ending in
// _avx2.cpp and _avx512.cpp); call one only after cpu::active() has reported its instruction set.
//
// Each computes, for each output (r, k), the chain acc = 0.0; for i ascending,
// acc = acc + double(x[r][i]) * double(W[i][k]); then acc + double(b[k]) when b is given; the
// result rounded to float. The products of two widened floats are exact in double, so a fused
// multiply-add step gives the same bits as the separate multiply and add, and the vector kernels
// use it. Lanes run across output columns k, each lane its own ascending chain.

#include <cstddef>

namespace dakro::ff_kernels {

// x is [rows, in], W is [in, out], b is [out] or null, y is [rows, out].
void affine_avx2(size_t rows, size_t in, size_t out, const float* x, const float* w, const float* b,
                 float* y);
void affine_avx512(size_t rows, size_t in, size_t out, const float* x, const float* w,
                   const float* b, float* y);

}  // namespace dakro::ff_kernels
