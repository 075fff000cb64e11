#pragma once

// The register-blocked affine map in double (KernelTable::affine_f64), written once over a
// double vector type (core/kernels/vec.h). Internal linkage, so each instruction set gets its
// own copy.
//
// W [in, out] is widened into 64-byte aligned column panels of `width` doubles (zero past out),
// x into blocks of `rows` widened rows (zero past the last row). For every block and panel the
// kernel keeps the rows x width outputs in registers while i walks 0 .. in - 1, so each output is
// one ascending chain whatever the block sizes, and whatever the order in which blocks and panels
// meet. The products of two widened floats are exact in double, so the fused step
// acc = fma(x, w, acc) gives the bits of the separate multiply and add of the plain loop.

#include <cstddef>

#include "core/kernels/scratch.h"

namespace dakro::kernels {
namespace {

// dst[j] = double(src[j]) for j < n, writing nothing past dst[n - 1].
template <class F64>
void widen_floats(const float* src, double* dst, size_t n) {
    constexpr size_t L = F64::lanes;
    size_t j = 0;
    for (; j + L <= n; j += L) F64::store(dst + j, F64::widen(src + j));
    if (j < n) F64::store_partial(dst + j, F64::widen_partial(src + j, n - j), n - j);
}

// A register block of Rows rows by Vectors vectors of output columns.
template <class F64, size_t Rows, size_t Vectors>
struct AffineBlock {
    static constexpr size_t rows = Rows;
    static constexpr size_t width = F64::lanes * Vectors;

    // xs holds `rows` widened rows of `in` values, panel `in` steps of `width` values, bias
    // `width` values or null; y receives row_count rows of col_count values with row stride ldy.
    static void run(size_t in, const double* xs, const double* panel, const double* bias,
                    size_t row_count, size_t col_count, float* y, size_t ldy) {
        constexpr size_t L = F64::lanes;
        typename F64::type acc[Rows][Vectors];
        // Fully unrolled so that the accumulators live in registers.
#pragma GCC unroll 8
        for (size_t q = 0; q < Rows; ++q) {
#pragma GCC unroll 4
            for (size_t v = 0; v < Vectors; ++v) acc[q][v] = F64::zero();
        }
        for (size_t i = 0; i < in; ++i) {
            const double* w_row = panel + i * width;
            typename F64::type w[Vectors];
#pragma GCC unroll 4
            for (size_t v = 0; v < Vectors; ++v) w[v] = F64::load(w_row + v * L);
#pragma GCC unroll 8
            for (size_t q = 0; q < Rows; ++q) {
                const typename F64::type xv = F64::broadcast(xs[q * in + i]);
#pragma GCC unroll 4
                for (size_t v = 0; v < Vectors; ++v) acc[q][v] = F64::fma(xv, w[v], acc[q][v]);
            }
        }
        for (size_t q = 0; q < row_count; ++q) {
            float* y_row = y + q * ldy;
            for (size_t v = 0; v < Vectors && v * L < col_count; ++v) {
                const size_t c0 = v * L, left = col_count - c0;
                const typename F64::type sum =
                    bias != nullptr ? F64::add(acc[q][v], F64::load(bias + c0)) : acc[q][v];
                if (left >= L) {
                    F64::round_store(y_row + c0, sum);
                } else {
                    F64::round_store_partial(y_row + c0, sum, left);
                }
            }
        }
    }
};

constexpr size_t affine_group_bytes = 512 * 1024;

template <class F64, class Block>
void affine_blocked(size_t rows, size_t in, size_t out, const float* x, size_t ldx, const float* w,
                    const float* b, float* y, size_t ldy) {
    constexpr size_t R = Block::rows, W = Block::width;
    const size_t panels = (out + W - 1) / W;
    // packed_w[p][i][c] = W[i][p * W + c]
    Scratch<double> packed_w(panels * in * W);
    for (size_t p = 0; p < panels; ++p) {
        const size_t c0 = p * W, cols = smaller(W, out - c0);
        for (size_t i = 0; i < in; ++i) {
            double* dst = packed_w.get() + (p * in + i) * W;
            widen_floats<F64>(w + i * out + c0, dst, cols);
            fill(dst + cols, W - cols, 0.0);
        }
    }
    Scratch<double> packed_b(panels * W);
    fill(packed_b.get(), panels * W, 0.0);
    if (b != nullptr) widen_floats<F64>(b, packed_b.get(), out);
    // xs[q][i] = x[r0 + q][i]
    Scratch<double> xs(R * in);
    // The panels go in groups of about half a second-level cache, each group passed over by every
    // row block before the next: W is read from that cache, not from memory, once per row block.
    const size_t panel_bytes = (in > 0 ? in : 1) * W * sizeof(double);
    size_t group = affine_group_bytes / panel_bytes;
    if (group == 0) group = 1;
    for (size_t p0 = 0; p0 < panels; p0 += group) {
        const size_t p1 = smaller(panels, p0 + group);
        for (size_t r0 = 0; r0 < rows; r0 += R) {
            const size_t row_count = smaller(R, rows - r0);
            for (size_t q = 0; q < row_count; ++q) {
                widen_floats<F64>(x + (r0 + q) * ldx, xs.get() + q * in, in);
            }
            fill(xs.get() + row_count * in, (R - row_count) * in, 0.0);
            for (size_t p = p0; p < p1; ++p) {
                const size_t c0 = p * W;
                Block::run(in, xs.get(), packed_w.get() + p * in * W,
                           b != nullptr ? packed_b.get() + c0 : nullptr, row_count,
                           smaller(W, out - c0), y + r0 * ldy + c0, ldy);
            }
        }
    }
}

}  // namespace
}  // namespace dakro::kernels
