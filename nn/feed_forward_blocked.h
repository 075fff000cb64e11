#pragma once

// The blocked driver shared by the vector affine kernels of the feed-forward block. Included
// only by the per-ISA sources: everything here has internal linkage, so each instruction set gets
// its own copy and none can leak into a build for another.
//
// W [in, out] is widened into 64-byte aligned column panels of Kernel::width doubles (zero past
// out), x into blocks of Kernel::rows widened rows (zero past the last row). For every block and
// panel the kernel keeps the rows x width outputs in registers while i walks 0 .. in - 1, so each
// output is one ascending chain whatever the block sizes.
//
// A Kernel provides `rows`, `width`, `static void widen(const float* src, double* dst, size_t n)`
// and `static void block(size_t in, const double* xs, const double* panel, const double* bias,
// size_t row_count, size_t col_count, float* y, size_t ldy)`, where xs holds `rows` rows of `in`
// values, panel holds `in` steps of `width` values and bias `width` values or is null.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dakro::ff_kernels {
namespace {

// Rounds p up to a 64-byte boundary so that full-width loads never straddle two cache lines.
double* aligned(double* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<double*>((a + 63) & ~std::uintptr_t{63});
}

template <class Kernel>
void blocked_affine(size_t rows, size_t in, size_t out, const float* x, const float* w,
                    const float* b, float* y) {
    constexpr size_t R = Kernel::rows, W = Kernel::width;
    const size_t panels = (out + W - 1) / W;
    // packed_w[p][i][c] = W[i][p * W + c]
    std::vector<double> packed_w_store(panels * in * W + 8);
    double* const packed_w = aligned(packed_w_store.data());
    for (size_t p = 0; p < panels; ++p) {
        const size_t c0 = p * W, cols = std::min(W, out - c0);
        for (size_t i = 0; i < in; ++i) {
            Kernel::widen(w + i * out + c0, packed_w + (p * in + i) * W, cols);
        }
    }
    std::vector<double> packed_b_store(panels * W + 8);
    double* const packed_b = aligned(packed_b_store.data());
    if (b != nullptr) Kernel::widen(b, packed_b, out);
    // xs[q][i] = x[r0 + q][i]
    std::vector<double> xs(R * in);
    for (size_t r0 = 0; r0 < rows; r0 += R) {
        const size_t row_count = std::min(R, rows - r0);
        for (size_t q = 0; q < row_count; ++q) Kernel::widen(x + (r0 + q) * in, &xs[q * in], in);
        std::fill(xs.begin() + row_count * in, xs.end(), 0.0);
        for (size_t p = 0; p < panels; ++p) {
            const size_t c0 = p * W;
            Kernel::block(in, xs.data(), packed_w + p * in * W,
                          b != nullptr ? packed_b + c0 : nullptr, row_count, std::min(W, out - c0),
                          y + r0 * out + c0, out);
        }
    }
}

}  // namespace
}  // namespace dakro::ff_kernels
