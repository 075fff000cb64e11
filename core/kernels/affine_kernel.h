#pragma once

// The register-blocked matrix product in double, written once over a double vector type
// (core/kernels/vec.h): KernelTable::affine_f64 and KernelTable::scores_f64 are two outputs of
// it. Internal linkage, so each instruction set gets its own copy.
//
// The second operand B(i, c) = w[i * w_row + c * w_col] is widened into 64-byte aligned column
// panels of `width` doubles (zero past the last column), x into blocks of `rows` widened rows
// (zero past the last row). For every block and panel the kernel keeps the rows x width chains
// in registers while i walks 0 .. in - 1, so each output is one ascending chain whatever the
// block sizes, and whatever the order in which blocks and panels meet. The products of two
// widened floats are exact in double, so the fused step acc = fma(x, w, acc) gives the bits of the
// separate multiply and add of the plain loop. An output then finishes its chain its own way (a
// bias and one rounding, or a scale).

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
    static constexpr size_t vectors = Vectors;
    static constexpr size_t width = F64::lanes * Vectors;

    // xs holds `rows` widened rows of `in` values, panel `in` steps of `width` values. Hands
    // chain (q, v), the columns v * lanes .. of row q, to finish(q, v, sum) for q < row_count.
    template <class Finish>
    static void run(size_t in, const double* xs, const double* panel, size_t row_count,
                    const Finish& finish) {
        constexpr size_t L = F64::lanes;
        typename F64::type acc[Rows][Vectors];
        // Fully unrolled so that the accumulators live in registers.
#pragma GCC unroll 8
        for (size_t q = 0; q < Rows; ++q) {
#pragma GCC unroll 4
            for (size_t v = 0; v < Vectors; ++v) acc[q][v] = F64::zero();
        }
        // Two steps per pass: the loop's own count and branches then cost half as much per step.
#pragma GCC unroll 2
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
#pragma GCC unroll 8
        for (size_t q = 0; q < Rows; ++q) {
            if (q >= row_count) break;
#pragma GCC unroll 4
            for (size_t v = 0; v < Vectors; ++v) finish(q, v, acc[q][v]);
        }
    }
};

// product_blocked for fewer rows than a block, with B's rows contiguous (w_col == 1): each row's
// chains read B in place, widened step by step, since packing B would cost as much as the chains.
template <class F64, size_t V, class Output>
void product_rows_in_place(size_t rows, size_t in, size_t out, const float* x, size_t ldx,
                           const float* w, size_t w_row, const Output& output) {
    constexpr size_t L = F64::lanes, W = V * L;
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * ldx;
        for (size_t c0 = 0; c0 < out; c0 += W) {
            const size_t cols = smaller(W, out - c0);
            typename F64::type acc[V];
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) acc[v] = F64::zero();
            if (cols == W) {
                for (size_t i = 0; i < in; ++i) {
                    const typename F64::type xv = F64::broadcast(static_cast<double>(x_row[i]));
                    const float* b = w + i * w_row + c0;
#pragma GCC unroll 4
                    for (size_t v = 0; v < V; ++v) {
                        acc[v] = F64::fma(xv, F64::widen(b + v * L), acc[v]);
                    }
                }
            } else {
                for (size_t i = 0; i < in; ++i) {
                    const typename F64::type xv = F64::broadcast(static_cast<double>(x_row[i]));
                    const float* b = w + i * w_row + c0;
                    for (size_t v = 0; v * L < cols; ++v) {
                        const size_t n = smaller(L, cols - v * L);
                        const typename F64::type bv =
                            n == L ? F64::widen(b + v * L) : F64::widen_partial(b + v * L, n);
                        acc[v] = F64::fma(xv, bv, acc[v]);
                    }
                }
            }
            for (size_t v = 0; v * L < cols; ++v) {
                output.store(r, c0 + v * L, smaller(L, cols - v * L), acc[v]);
            }
        }
    }
}

constexpr size_t affine_group_bytes = 512 * 1024;

// The chains of x ([rows, in], row stride ldx) times B ([in, out]); out.columns(r0, count)
// says how many leading columns rows r0 .. r0 + count - 1 need (panels past them are skipped),
// and out.store(r, c0, n, sum) finishes columns c0 .. c0 + n - 1 of row r (n <= lanes).
template <class F64, class Block, class Output>
void product_blocked(size_t rows, size_t in, size_t out, const float* x, size_t ldx, const float* w,
                     size_t w_row, size_t w_col, const Output& output) {
    constexpr size_t R = Block::rows, W = Block::width, L = F64::lanes;
    if (rows == 0 || out == 0) return;
    if (rows < R && w_col == 1) {
        product_rows_in_place<F64, Block::vectors>(rows, in, out, x, ldx, w, w_row, output);
        return;
    }
    const size_t panels = (out + W - 1) / W;
    // packed_w[p][i][c] = B(i, p * W + c), zero past the last column
    Scratch<double> packed_w(panels * in * W);
    for (size_t p = 0; p < panels; ++p) {
        const size_t c0 = p * W, cols = smaller(W, out - c0);
        for (size_t i = 0; i < in; ++i) {
            double* dst = packed_w.get() + (p * in + i) * W;
            const float* src = w + i * w_row + c0 * w_col;
            if (w_col == 1) {
                widen_floats<F64>(src, dst, cols);
            } else {
                for (size_t c = 0; c < cols; ++c) dst[c] = static_cast<double>(src[c * w_col]);
            }
            fill(dst + cols, W - cols, 0.0);
        }
    }
    // xs[q][i] = x[r0 + q][i]
    Scratch<double> xs(R * in);
    // The panels go in groups of about half a second-level cache, each group passed over by every
    // row block before the next: B is read from that cache, not from memory, once per row block.
    const size_t panel_bytes = (in > 0 ? in : 1) * W * sizeof(double);
    const size_t group = panel_bytes < affine_group_bytes ? affine_group_bytes / panel_bytes : 1;
    for (size_t p0 = 0; p0 < panels; p0 += group) {
        const size_t p1 = smaller(panels, p0 + group);
        for (size_t r0 = 0; r0 < rows; r0 += R) {
            const size_t row_count = smaller(R, rows - r0);
            const size_t needed = smaller(out, output.columns(r0, row_count));
            if (p0 * W >= needed) continue;
            for (size_t q = 0; q < row_count; ++q) {
                widen_floats<F64>(x + (r0 + q) * ldx, xs.get() + q * in, in);
            }
            fill(xs.get() + row_count * in, (R - row_count) * in, 0.0);
            for (size_t p = p0; p < p1 && p * W < needed; ++p) {
                const size_t c0 = p * W, cols = smaller(W, out - c0);
                Block::run(in, xs.get(), packed_w.get() + p * in * W, row_count,
                           [&](size_t q, size_t v, typename F64::type sum) {
                               const size_t c = c0 + v * L;
                               if (c < c0 + cols)
                                   output.store(r0 + q, c, smaller(L, c0 + cols - c), sum);
                           });
            }
        }
    }
}

// KernelTable::affine_f64: the bias added in double, one rounding to float.
template <class F64>
struct AffineOutput {
    const double* bias;  // widened, padded to whole panels; null without a bias
    float* y;
    size_t ldy;

    size_t columns(size_t, size_t) const { return static_cast<size_t>(-1); }
    void store(size_t r, size_t c, size_t n, typename F64::type sum) const {
        if (bias != nullptr) sum = F64::add(sum, F64::load(bias + c));
        if (n == F64::lanes) {
            F64::round_store(y + r * ldy + c, sum);
        } else {
            F64::round_store_partial(y + r * ldy + c, sum, n);
        }
    }
};

template <class F64, class Block>
void affine_blocked(size_t rows, size_t in, size_t out, const float* x, size_t ldx, const float* w,
                    const float* b, float* y, size_t ldy) {
    constexpr size_t W = Block::width;
    const size_t padded = (out + W - 1) / W * W;
    Scratch<double> packed_b(padded);
    fill(packed_b.get(), padded, 0.0);
    if (b != nullptr) widen_floats<F64>(b, packed_b.get(), out);
    const AffineOutput<F64> output{b != nullptr ? packed_b.get() : nullptr, y, ldy};
    product_blocked<F64, Block>(rows, in, out, x, ldx, w, out, 1, output);
}

// KernelTable::scores_f64: scale times each chain, kept in double; with the causal limit only
// columns c <= past + r are written.
template <class F64>
struct ScoresOutput {
    double scale;
    bool causal;
    size_t past;
    double* s;
    size_t lds;

    size_t columns(size_t r0, size_t count) const {
        return causal ? past + r0 + count : static_cast<size_t>(-1);
    }
    void store(size_t r, size_t c, size_t n, typename F64::type sum) const {
        if (causal) {
            if (c > past + r) return;
            n = smaller(n, past + r + 1 - c);
        }
        const typename F64::type v = F64::mul(F64::broadcast(scale), sum);
        if (n == F64::lanes) {
            F64::store(s + r * lds + c, v);
        } else {
            F64::store_partial(s + r * lds + c, v, n);
        }
    }
};

template <class F64, class Block>
void scores_blocked(size_t rows, size_t inner, size_t cols, const float* a, size_t lda,
                    const float* b, size_t ldb, double scale, bool causal, size_t past, double* s,
                    size_t lds) {
    const ScoresOutput<F64> output{scale, causal, past, s, lds};
    product_blocked<F64, Block>(rows, inner, cols, a, lda, b, 1, ldb, output);
}

}  // namespace
}  // namespace dakro::kernels
