#include "nn/feed_forward_kernels.h"

#include <algorithm>
#include <vector>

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

void run_blocked_affine(size_t rows, size_t in, size_t out, const float* x, const float* w,
                        const float* b, float* y, size_t block_rows, size_t panel_width,
                        BlockKernel kernel) {
    const size_t panels = (out + panel_width - 1) / panel_width;
    // packed_w[p][i][c] = W[i][p * panel_width + c], zero past out
    std::vector<double> packed_w(panels * in * panel_width);
    double* dst = packed_w.data();
    for (size_t p = 0; p < panels; ++p) {
        for (size_t i = 0; i < in; ++i) {
            for (size_t c = p * panel_width; c < (p + 1) * panel_width; ++c) {
                *dst++ = c < out ? static_cast<double>(w[i * out + c]) : 0.0;
            }
        }
    }
    std::vector<double> packed_b(panels * panel_width);
    for (size_t k = 0; b != nullptr && k < out; ++k) packed_b[k] = static_cast<double>(b[k]);
    // xs[i][q] = x[r0 + q][i], zero past the last row
    std::vector<double> xs(in * block_rows);
    for (size_t r0 = 0; r0 < rows; r0 += block_rows) {
        const size_t row_count = std::min(block_rows, rows - r0);
        for (size_t i = 0; i < in; ++i) {
            for (size_t q = 0; q < block_rows; ++q) {
                xs[i * block_rows + q] =
                    q < row_count ? static_cast<double>(x[(r0 + q) * in + i]) : 0.0;
            }
        }
        for (size_t p = 0; p < panels; ++p) {
            const size_t c0 = p * panel_width;
            kernel(in, xs.data(), packed_w.data() + p * in * panel_width,
                   b != nullptr ? packed_b.data() + c0 : nullptr, row_count,
                   std::min(panel_width, out - c0), y + r0 * out + c0, out);
        }
    }
}

}  // namespace dakro::ff_kernels
