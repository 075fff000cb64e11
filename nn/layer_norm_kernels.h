#pragma once

// Vector paths of the layer norm (sources ending in _avx2.cpp and _avx512.cpp); call one only
// after cpu::active() has reported its instruction set. Each gives the bits of the plain loops in
// layer_norm.cpp.

#include <cstddef>

namespace dakro::ln_kernels {

// x and out are [rows, n], w and b are [n].
void forward_avx2(const float* x, size_t rows, size_t n, float eps, const float* w, const float* b,
                  float* out);
void forward_avx512(const float* x, size_t rows, size_t n, float eps, const float* w,
                    const float* b, float* out);

// x, g and dx are [rows, n], w and dw are [n]; dx and dw may be null when not wanted. dw
// receives the scale gradient added row by row in ascending order.
void backward_avx2(const float* x, const float* g, const float* w, size_t rows, size_t n, float eps,
                   float* dx, float* dw);
void backward_avx512(const float* x, const float* g, const float* w, size_t rows, size_t n,
                     float eps, float* dx, float* dw);

}  // namespace dakro::ln_kernels
