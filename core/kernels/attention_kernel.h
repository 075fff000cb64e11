#pragma once

// The attention kernels of kernel_table.h, written once over the vector types (core/kernels/vec.h),
// and the term ranges they share with their plain loops. Internal linkage, so each instruction
// set gets its own copy.
//
// Lane layout: the weighted sums run across the columns u of a head, lane l holding column
// u0 + l of one output row; each output row takes its terms k one after the other, in ascending
// k, so every lane is the plain loop's chain. Four output rows are worked together, each with its
// own terms, so that their chains overlap in time. The softmax rows keep the library's exp, one
// call per key, and their maximum and sum in the plain order; only the normalisation runs across
// keys. The softmax backward runs the dot of several rows together, one chain per row, and its
// ds across keys. The scores are the double product of affine_kernel.h.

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

// One output row's chunk of NV vectors, held in registers while the row takes its terms:
// out[u] = fma(c[k * c_col], src[k][u], out[u]) for k in terms, c != 0.
template <class F32, size_t NV>
void fma_chunk(const float* c, size_t c_col, TermRange terms, const float* src, size_t ld_src,
               float* out) {
    constexpr size_t L = F32::lanes;
    typename F32::type acc[NV];
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) acc[v] = F32::load(out + v * L);
    for (size_t k = terms.first; k < terms.last; ++k) {
        const float ck = c[k * c_col];
        if (ck == 0.0f) continue;
        const typename F32::type cv = F32::broadcast(ck);
        const float* s = src + k * ld_src;
#pragma GCC unroll 8
        for (size_t v = 0; v < NV; ++v) acc[v] = F32::fma(cv, F32::load(s + v * L), acc[v]);
    }
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) F32::store(out + v * L, acc[v]);
}

// out[u] = out[u] + float(c[k * x_col] * wide[k][u]) for k in terms, gate != 0, where wide
// holds the widened source rows.
template <class F64, size_t NV>
void rounded_chunk(const double* c, const float* gate, size_t x_col, TermRange terms,
                   const double* wide, size_t ld_wide, float* out) {
    constexpr size_t L = F64::lanes;
    typename F64::narrow acc[NV];
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) acc[v] = F64::narrow_load(out + v * L);
    for (size_t k = terms.first; k < terms.last; ++k) {
        if (gate[k * x_col] == 0.0f) continue;
        const typename F64::type cv = F64::broadcast(c[k * x_col]);
        const double* w = wide + k * ld_wide;
#pragma GCC unroll 8
        for (size_t v = 0; v < NV; ++v) {
            acc[v] = F64::narrow_add(acc[v], F64::round(F64::mul(cv, F64::load(w + v * L))));
        }
    }
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) F64::narrow_store(out + v * L, acc[v]);
}

// run<nv>() of a chunk for nv = 1 .. 4 vectors.
template <class Chunk>
void by_vectors(size_t nv, const Chunk& chunk) {
    switch (nv) {
        case 1:
            chunk.template run<1>();
            break;
        case 2:
            chunk.template run<2>();
            break;
        case 3:
            chunk.template run<3>();
            break;
        default:
            chunk.template run<4>();
            break;
    }
}

template <class F32>
struct FmaChunk {
    const float* c;
    size_t c_col;
    TermRange terms;
    const float* src;
    size_t ld_src;
    float* out;
    template <size_t NV>
    void run() const {
        fma_chunk<F32, NV>(c, c_col, terms, src, ld_src, out);
    }
};

template <class F32>
void weighted_sum_fma_lanes(size_t rows, size_t n, size_t count, const float* c, size_t c_row,
                            size_t c_col, Band band, size_t past, const float* src, size_t ld_src,
                            float* out, size_t ld_out) {
    constexpr size_t L = F32::lanes;
    const size_t full = n / L * L;
    for (size_t r = 0; r < rows; ++r) {
        const TermRange terms = term_range(band, past, r, count);
        const float* c_r = c + r * c_row;
        float* out_row = out + r * ld_out;
        for (size_t u0 = 0; u0 < full; u0 += 4 * L) {
            by_vectors(smaller(4, (full - u0) / L),
                       FmaChunk<F32>{c_r, c_col, terms, src + u0, ld_src, out_row + u0});
        }
        // Columns past the last whole vector, one lane at a time.
        for (size_t k = terms.first; full < n && k < terms.last; ++k) {
            const float ck = c_r[k * c_col];
            if (ck == 0.0f) continue;
            const float* s = src + k * ld_src;
            for (size_t u = full; u < n; ++u) out_row[u] = std::fmaf(ck, s[u], out_row[u]);
        }
    }
}

template <class F64>
struct RoundedChunk {
    const double* c;
    const float* gate;
    size_t x_col;
    TermRange terms;
    const double* wide;
    size_t ld_wide;
    float* out;
    template <size_t NV>
    void run() const {
        rounded_chunk<F64, NV>(c, gate, x_col, terms, wide, ld_wide, out);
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
    for (size_t r = 0; r < rows; ++r) {
        const TermRange terms = term_range(band, past, r, count);
        const double* c_r = c + r * x_row;
        const float* gate_r = gate + r * x_row;
        float* out_row = out + r * ld_out;
        for (size_t u0 = 0; u0 < full; u0 += 4 * L) {
            by_vectors(
                smaller(4, (full - u0) / L),
                RoundedChunk<F64>{c_r, gate_r, x_col, terms, wide.get() + u0, full, out_row + u0});
        }
        for (size_t k = terms.first; full < n && k < terms.last; ++k) {
            if (gate_r[k * x_col] == 0.0f) continue;
            const double ck = c_r[k * x_col];
            const float* s = src + k * ld_src;
            for (size_t u = full; u < n; ++u) {
                out_row[u] = out_row[u] + static_cast<float>(ck * static_cast<double>(s[u]));
            }
        }
    }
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
