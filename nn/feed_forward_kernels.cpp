/*
 * Computes y = x·W + b for a batch of rows, accumulating each output in double and rounding it to
 * float once. On x86-64 the entry point picks the AVX-512 or AVX2 path from cpu::active(), and
 * otherwise falls back to the scalar loop, so callers use this one entry on any machine.
 */
#include "nn/feed_forward_kernels.h"

#include "core/cpu.h"

namespace dakro::ff_kernels {

void affine_f64(size_t rows, size_t in, size_t out, const float* x, const float* w, const float* b,
                float* y) {
#if defined(__x86_64__)
    switch (cpu::active()) {
        case cpu::Isa::Avx512:
            return affine_f64_avx512(rows, in, out, x, w, b, y);
        case cpu::Isa::Avx2:
            return affine_f64_avx2(rows, in, out, x, w, b, y);
        default:
            break;
    }
#endif
    affine_f64_scalar(rows, in, out, x, w, b, y);
}

void affine_f64_scalar(size_t rows, size_t in, size_t out, const float* x, const float* w,
                       const float* b, float* y) {
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * in;
        float* y_row = y + r * out;
        for (size_t k = 0; k < out; ++k) {
            double acc = 0.0;
            for (size_t i = 0; i < in; ++i) {
                acc += static_cast<double>(x_row[i]) * static_cast<double>(w[i * out + k]);
            }
            if (b != nullptr) acc += static_cast<double>(b[k]);
            y_row[k] = static_cast<float>(acc);
        }
    }
}

}  // namespace dakro::ff_kernels
