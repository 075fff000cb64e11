#pragma once

// The attention kernels of kernel_table.h, written once over the vector types (core/kernels/vec.h),
// and the term ranges they share with their plain loops. Internal linkage, so each instruction
// set gets its own copy.
//
// Lane layout: the weighted sums run across the columns u of a head, lane l holding column
// u0 + l of one output row; each output row takes its terms k one after the other, in ascending
// k, so every lane is the plain loop's chain. Four output rows are worked together, each with its
// own terms, so that their chains overlap in time. The softmax rows keep the library's exp, one
// call per key; each row's sum keeps the plain order (four rows' sums side by side), its maximum
// is found by four chains (see largest), and the normalisation runs across keys. The softmax
// backward runs the dot of four rows together, one chain per row, and its ds across keys. The
// scores are the double product of affine_kernel.h.

#include <cmath>
#include <cstddef>

#include "core/kernels/affine_kernel.h"
#include "core/kernels/kernel_table.h"
#include "core/kernels/scratch.h"

namespace dakro::kernels {
namespace {

// Keys c < key_count(...) of row r.
inline size_t key_count(bool causal, size_t past, size_t r, size_t cols) {
    return causal && past + r + 1 < cols ? past + r + 1 : cols;
}

// The terms first .. last - 1 of row r in a band of count terms.
struct TermRange {
    size_t first, last;
};

inline TermRange term_range(Band band, size_t past, size_t r, size_t count) {
    switch (band) {
        case Band::UpToRow:
            return {0, key_count(true, past, r, count)};
        case Band::FromRow:
            return {r > past ? smaller(r - past, count) : 0, count};
        default:
            return {0, count};
    }
}

constexpr size_t block_rows = 4;

// The weighted sums of Q output rows r0 .. r0 + Q - 1 on NV vectors of columns from u0, held in
// registers. Every row takes its terms in ascending k: first those before the span that all Q
// rows share, then the shared span with the rows side by side (so that their chains overlap in
// time), then those after it. Op gives the accumulator and source vectors, whether row r takes
// term k, and the step.
template <class Op, size_t Q, size_t NV>
void weighted_rows(const Op& op, size_t r0, const TermRange* terms, size_t u0) {
    constexpr size_t L = Op::lanes;
    typename Op::Acc acc[Q][NV];
#pragma GCC unroll 4
    for (size_t q = 0; q < Q; ++q) {
#pragma GCC unroll 4
        for (size_t v = 0; v < NV; ++v) acc[q][v] = op.load(r0 + q, u0 + v * L);
    }
    size_t lo = 0, hi = static_cast<size_t>(-1);
    for (size_t q = 0; q < Q; ++q) {
        lo = lo > terms[q].first ? lo : terms[q].first;
        hi = smaller(hi, terms[q].last);
    }
    if (lo >= hi) lo = hi = static_cast<size_t>(-1);
    // One row's terms first .. last - 1.
    auto single = [&](size_t q, size_t first, size_t last) {
        for (size_t k = first; k < last; ++k) {
            if (!op.takes(r0 + q, k)) continue;
#pragma GCC unroll 4
            for (size_t v = 0; v < NV; ++v) {
                acc[q][v] = op.step(acc[q][v], r0 + q, k, op.source(k, u0 + v * L));
            }
        }
    };
#pragma GCC unroll 4
    for (size_t q = 0; q < Q; ++q) single(q, terms[q].first, smaller(terms[q].last, lo));
    for (size_t k = lo; k < hi; ++k) {
        typename Op::Src s[NV];
#pragma GCC unroll 4
        for (size_t v = 0; v < NV; ++v) s[v] = op.source(k, u0 + v * L);
        bool all = true;
#pragma GCC unroll 4
        for (size_t q = 0; q < Q; ++q) all = all && op.takes(r0 + q, k);
#pragma GCC unroll 4
        for (size_t q = 0; q < Q; ++q) {
            if (!all && !op.takes(r0 + q, k)) continue;
#pragma GCC unroll 4
            for (size_t v = 0; v < NV; ++v) acc[q][v] = op.step(acc[q][v], r0 + q, k, s[v]);
        }
    }
#pragma GCC unroll 4
    for (size_t q = 0; q < Q; ++q) {
        single(q, terms[q].first > hi ? terms[q].first : hi, terms[q].last);
    }
#pragma GCC unroll 4
    for (size_t q = 0; q < Q; ++q) {
#pragma GCC unroll 4
        for (size_t v = 0; v < NV; ++v) op.store(r0 + q, u0 + v * L, acc[q][v]);
    }
}

// Every output row of a weighted sum: blocks of block_rows rows, chunks of up to MaxNV vectors,
// and the columns past the last whole vector one lane at a time through op.tail.
template <size_t MaxNV, class Op>
void weighted_sum_rows(const Op& op, size_t rows, size_t n, size_t count, Band band, size_t past) {
    constexpr size_t L = Op::lanes, Q = block_rows;
    const size_t full = n / L * L;
    for (size_t r0 = 0; r0 < rows; r0 += Q) {
        const size_t nr = smaller(Q, rows - r0);
        TermRange terms[Q];
        for (size_t q = 0; q < nr; ++q) terms[q] = term_range(band, past, r0 + q, count);
        for (size_t u0 = 0; u0 < full; u0 += MaxNV * L) {
            const size_t nv = smaller(MaxNV, (full - u0) / L);
            // Q rows at once where the block is whole, else one row at a time.
            auto run = [&]<size_t NV>() {
                if (nr == Q) {
                    weighted_rows<Op, Q, NV>(op, r0, terms, u0);
                } else {
                    for (size_t q = 0; q < nr; ++q)
                        weighted_rows<Op, 1, NV>(op, r0 + q, terms + q, u0);
                }
            };
            if (nv == 1) run.template operator()<1>();
            if (nv == 2) run.template operator()<2>();
            if constexpr (MaxNV >= 4) {
                if (nv == 3) run.template operator()<3>();
                if (nv == 4) run.template operator()<4>();
            }
        }
        for (size_t q = 0; full < n && q < nr; ++q) {
            for (size_t k = terms[q].first; k < terms[q].last; ++k) {
                if (op.takes(r0 + q, k)) op.tail(r0 + q, k, full, n);
            }
        }
    }
}

// Vectors per chunk: as many accumulators as the register file holds beside the sources (32
// registers with 64-byte vectors, 16 with narrower ones).
template <class V>
constexpr size_t max_vectors = sizeof(typename V::type) == 64 ? 4 : 2;

template <class F32>
struct FmaOp {
    using Acc = typename F32::type;
    using Src = typename F32::type;
    static constexpr size_t lanes = F32::lanes;
    const float* c;
    size_t c_row, c_col;
    const float* src;
    size_t ld_src;
    float* out;
    size_t ld_out;

    Acc load(size_t r, size_t u) const { return F32::load(out + r * ld_out + u); }
    void store(size_t r, size_t u, Acc a) const { F32::store(out + r * ld_out + u, a); }
    Src source(size_t k, size_t u) const { return F32::load(src + k * ld_src + u); }
    float coefficient(size_t r, size_t k) const { return c[r * c_row + k * c_col]; }
    bool takes(size_t r, size_t k) const { return coefficient(r, k) != 0.0f; }
    Acc step(Acc a, size_t r, size_t k, Src s) const {
        return F32::fma(F32::broadcast(coefficient(r, k)), s, a);
    }
    void tail(size_t r, size_t k, size_t u0, size_t n) const {
        const float ck = coefficient(r, k);
        for (size_t u = u0; u < n; ++u) {
            out[r * ld_out + u] = std::fmaf(ck, src[k * ld_src + u], out[r * ld_out + u]);
        }
    }
};

template <class F32>
void weighted_sum_fma_lanes(size_t rows, size_t n, size_t count, const float* c, size_t c_row,
                            size_t c_col, Band band, size_t past, const float* src, size_t ld_src,
                            float* out, size_t ld_out) {
    const FmaOp<F32> op{c, c_row, c_col, src, ld_src, out, ld_out};
    weighted_sum_rows<max_vectors<F32>>(op, rows, n, count, band, past);
}

// The source rows arrive widened (wide, whole vectors only); the tail reads src itself.
template <class F64>
struct RoundedOp {
    using Acc = typename F64::floats;
    using Src = typename F64::type;
    static constexpr size_t lanes = F64::lanes;
    const double* c;
    const float* gate;
    size_t x_row, x_col;
    const double* wide;
    size_t ld_wide;
    const float* src;
    size_t ld_src;
    float* out;
    size_t ld_out;

    Acc load(size_t r, size_t u) const { return F64::floats_load(out + r * ld_out + u); }
    void store(size_t r, size_t u, Acc a) const { F64::floats_store(out + r * ld_out + u, a); }
    Src source(size_t k, size_t u) const { return F64::load(wide + k * ld_wide + u); }
    bool takes(size_t r, size_t k) const { return gate[r * x_row + k * x_col] != 0.0f; }
    Acc step(Acc a, size_t r, size_t k, Src s) const {
        const typename F64::type cv = F64::broadcast(c[r * x_row + k * x_col]);
        return F64::floats_add(a, F64::round(F64::mul(cv, s)));
    }
    void tail(size_t r, size_t k, size_t u0, size_t n) const {
        const double ck = c[r * x_row + k * x_col];
        for (size_t u = u0; u < n; ++u) {
            float& o = out[r * ld_out + u];
            o = o + static_cast<float>(ck * static_cast<double>(src[k * ld_src + u]));
        }
    }
};

template <class F64>
void weighted_sum_rounded_lanes(size_t rows, size_t n, size_t count, const double* c,
                                const float* gate, size_t x_row, size_t x_col, Band band,
                                size_t past, const float* src, size_t ld_src, float* out,
                                size_t ld_out) {
    constexpr size_t L = F64::lanes;
    const size_t full = n / L * L;
    // wide[k] = the whole vectors of src[k], widened once for every row that takes them
    Scratch<double> wide(count * full + 1);
    for (size_t k = 0; k < count; ++k) {
        for (size_t u = 0; u < full; u += L) {
            F64::store(wide.get() + k * full + u, F64::widen(src + k * ld_src + u));
        }
    }
    const RoundedOp<F64> op{c, gate, x_row, x_col, wide.get(), full, src, ld_src, out, ld_out};
    weighted_sum_rows<max_vectors<F64>>(op, rows, n, count, band, past);
}

// x[j] = x[j] / d for j < n.
template <class F64>
void divide_doubles(double* x, size_t n, double d) {
    constexpr size_t L = F64::lanes;
    const typename F64::type dv = F64::broadcast(d);
    size_t j = 0;
    for (; j + L <= n; j += L) F64::store(x + j, F64::div(F64::load(x + j), dv));
    for (; j < n; ++j) x[j] = x[j] / d;
}

// The largest of x[0 .. n - 1] by m < x replacing m, from -inf, as four chains side by side
// whose ends are compared the same way. It is the plain loop's value but for the sign of a zero
// maximum, which exp(s - m) cannot see: s - (+0) and s - (-0) are equal for every s but a zero,
// and a zero gives exp(+-0) = 1 either way.
inline double largest(const double* x, size_t n) {
    double m[4] = {-__builtin_inf(), -__builtin_inf(), -__builtin_inf(), -__builtin_inf()};
    size_t c = 0;
    for (; c + 4 <= n; c += 4) {
#pragma GCC unroll 4
        for (size_t l = 0; l < 4; ++l) {
            if (m[l] < x[c + l]) m[l] = x[c + l];
        }
    }
    for (; c < n; ++c) {
        if (m[0] < x[c]) m[0] = x[c];
    }
    for (size_t l = 1; l < 4; ++l) {
        if (m[0] < m[l]) m[0] = m[l];
    }
    return m[0];
}

template <class F64>
void softmax_f64_lanes(size_t rows, size_t cols, const double* s, size_t lds, bool causal,
                       size_t past, double* p, float* P, float* gate, size_t ld) {
    constexpr size_t L = F64::lanes, Q = block_rows;
    for (size_t r0 = 0; r0 < rows; r0 += Q) {
        const size_t nr = smaller(Q, rows - r0);
        size_t visible[Q] = {}, span = 0;
        for (size_t q = 0; q < nr; ++q) {
            const size_t r = r0 + q;
            const double* s_row = s + r * lds;
            double* p_row = p + r * ld;
            visible[q] = key_count(causal, past, r, cols);
            span = span > visible[q] ? span : visible[q];
            const double m = largest(s_row, visible[q]);
            // p holds e, and 0 for a key without one; the gate marks the keys with one.
            for (size_t c = 0; c < visible[q]; ++c) {
                const double sc = s_row[c];
                const bool finite = std::isfinite(sc);
                p_row[c] = finite ? std::exp(sc - m) : 0.0;
                if (gate != nullptr) gate[r * ld + c] = finite ? 1.0f : 0.0f;
            }
        }
        // The totals, one chain per row side by side. A chain takes the zeros too, which
        // leaves it as it is: from +0.0 it never reaches -0.0.
        double total[Q] = {};
        for (size_t c = 0; c < span; ++c) {
#pragma GCC unroll 4
            for (size_t q = 0; q < Q; ++q) {
                if (c < visible[q]) total[q] += p[(r0 + q) * ld + c];
            }
        }
        for (size_t q = 0; q < nr; ++q) {
            const size_t r = r0 + q;
            double* p_row = p + r * ld;
            if (total[q] == 0.0) {
                fill(p_row, visible[q], 0.0);
                if (gate != nullptr) fill(gate + r * ld, visible[q], 0.0f);
            } else {
                divide_doubles<F64>(p_row, visible[q], total[q]);
            }
            fill(p_row + visible[q], cols - visible[q], 0.0);
            if (gate != nullptr) fill(gate + r * ld + visible[q], cols - visible[q], 0.0f);
            if (P != nullptr) {
                float* P_row = P + r * ld;
                size_t c = 0;
                for (; c + L <= cols; c += L) F64::round_store(P_row + c, F64::load(p_row + c));
                for (; c < cols; ++c) P_row[c] = static_cast<float>(p_row[c]);
            }
        }
    }
}

template <class F64>
void softmax_grad_f64_lanes(size_t rows, size_t cols, const float* P, const double* dP, size_t ld,
                            bool causal, size_t past, double scale, double* ds) {
    constexpr size_t L = F64::lanes, Q = block_rows;
    const typename F64::type sv = F64::broadcast(scale);
    for (size_t r0 = 0; r0 < rows; r0 += Q) {
        const size_t nr = smaller(Q, rows - r0);
        size_t visible[Q];
        size_t span = 0;
        double dot[Q];
        for (size_t q = 0; q < Q; ++q) {
            visible[q] = q < nr ? key_count(causal, past, r0 + q, cols) : 0;
            span = span > visible[q] ? span : visible[q];
            dot[q] = 0.0;
        }
        // One chain per row, the rows side by side.
        for (size_t c = 0; c < span; ++c) {
#pragma GCC unroll 4
            for (size_t q = 0; q < Q; ++q) {
                if (c >= visible[q]) continue;
                const float pc = P[(r0 + q) * ld + c];
                if (pc != 0.0f) dot[q] += static_cast<double>(pc) * dP[(r0 + q) * ld + c];
            }
        }
        for (size_t q = 0; q < nr; ++q) {
            const float* P_row = P + (r0 + q) * ld;
            const double* dP_row = dP + (r0 + q) * ld;
            double* ds_row = ds + (r0 + q) * ld;
            const typename F64::type dv = F64::broadcast(dot[q]);
            size_t c = 0;
            for (; c + L <= visible[q]; c += L) {
                const typename F64::type t =
                    F64::mul(F64::sub(F64::load(dP_row + c), dv), F64::widen(P_row + c));
                F64::store(ds_row + c, F64::mul(sv, t));
            }
            for (; c < visible[q]; ++c) {
                ds_row[c] = scale * ((dP_row[c] - dot[q]) * static_cast<double>(P_row[c]));
            }
        }
    }
}

// The attention entries of a table, the scores on the double product's register block Affine.
template <class F32, class F64, class Affine>
void install_attention_lanes(KernelTable& table) {
    table.scores_f64 = scores_blocked<F64, Affine>;
    table.softmax_f64 = softmax_f64_lanes<F64>;
    table.weighted_sum_fma = weighted_sum_fma_lanes<F32>;
    table.weighted_sum_rounded = weighted_sum_rounded_lanes<F64>;
    table.softmax_grad_f64 = softmax_grad_f64_lanes<F64>;
}

}  // namespace
}  // namespace dakro::kernels
