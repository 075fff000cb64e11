#pragma once

// The layer norm of KernelTable::layer_norm_forward and layer_norm_backward, written once over a
// double vector type (core/kernels/vec.h). Internal linkage, so each instruction set gets its
// own copy.
//
// Lane layout: the row sums (mean, variance, S1 and S2) run across rows, lane l holding row
// r0 + l of a block of F64::lanes rows, each lane its own ascending chain over j (elements are
// widened down the block once). The element-wise steps run across columns, lane l holding column
// j + l of one row. Column tails use the same double operations one element at a time.

#include <cmath>
#include <cstddef>

#include "core/kernels/scratch.h"

namespace dakro::kernels {
namespace {

// column[j * lanes + l] = double(x[l * n + j]) for the `count` rows of x ([count, n]), and row 0
// again in the lanes past count: each row widened down one lane of the [n, lanes] column, by
// single loads and stores (a gather instruction per column is far slower on processors whose
// microcode guards it).
template <class F64>
void widen_down(const float* x, size_t n, size_t count, double* column) {
    constexpr size_t L = F64::lanes;
    for (size_t l = 0; l < L; ++l) {
        const float* row = x + (l < count ? l : 0) * n;
        for (size_t j = 0; j < n; ++j) column[j * L + l] = static_cast<double>(row[j]);
    }
}

// mean and inv of rows r0 .. r0 + count - 1 of x ([*, n]), as in the plain loop. column is
// [n, lanes]: column[j] holds element j of the block's rows, widened once and read again later.
template <class F64>
void block_stats(const float* x, size_t n, size_t count, float eps, double* column,
                 typename F64::type& mean, typename F64::type& inv) {
    const typename F64::type nd = F64::broadcast(static_cast<double>(n));
    widen_down<F64>(x, n, count, column);
    typename F64::type sum = F64::zero();
    for (size_t j = 0; j < n; ++j) sum = F64::add(sum, F64::load(column + j * F64::lanes));
    mean = F64::div(sum, nd);
    typename F64::type squares = F64::zero();
    for (size_t j = 0; j < n; ++j) {
        const typename F64::type d = F64::sub(F64::load(column + j * F64::lanes), mean);
        squares = F64::add(squares, F64::mul(d, d));
    }
    const typename F64::type var = F64::div(squares, nd);
    inv = F64::div(F64::broadcast(1.0),
                   F64::sqrt(F64::add(var, F64::broadcast(static_cast<double>(eps)))));
}

template <class F64>
void layer_norm_forward_lanes(const float* x, size_t rows, size_t n, float eps, const float* w,
                              const float* b, float* out) {
    constexpr size_t L = F64::lanes;
    double means[L], invs[L];
    Scratch<double> column(n * L);
    for (size_t r0 = 0; r0 < rows; r0 += L) {
        const size_t count = smaller(rows - r0, L);
        typename F64::type mean, inv;
        block_stats<F64>(x + r0 * n, n, count, eps, column.get(), mean, inv);
        F64::store(means, mean);
        F64::store(invs, inv);
        for (size_t l = 0; l < count; ++l) {
            const float* x_row = x + (r0 + l) * n;
            float* out_row = out + (r0 + l) * n;
            const typename F64::type m = F64::broadcast(means[l]), s = F64::broadcast(invs[l]);
            size_t j = 0;
            for (; j + L <= n; j += L) {
                const typename F64::type xhat = F64::mul(s, F64::sub(F64::widen(x_row + j), m));
                F64::round_store(out_row + j, F64::fma(xhat, F64::widen(w + j), F64::widen(b + j)));
            }
            for (; j < n; ++j) {
                const double xhat = invs[l] * (static_cast<double>(x_row[j]) - means[l]);
                out_row[j] = static_cast<float>(
                    std::fma(xhat, static_cast<double>(w[j]), static_cast<double>(b[j])));
            }
        }
    }
}

template <class F64>
void layer_norm_backward_lanes(const float* x, const float* g, const float* w, size_t rows,
                               size_t n, float eps, float* dx, float* dw) {
    constexpr size_t L = F64::lanes;
    const double nd = static_cast<double>(n);
    double means[L], invs[L], s1s[L], s2s[L];
    // column holds the block's x, then its G, each widened down the lanes
    Scratch<double> column(n * L), g_column(n * L);
    for (size_t r0 = 0; r0 < rows; r0 += L) {
        const size_t count = smaller(rows - r0, L);
        const float* xb = x + r0 * n;
        const float* gb = g + r0 * n;
        typename F64::type mean, inv;
        block_stats<F64>(xb, n, count, eps, column.get(), mean, inv);
        F64::store(means, mean);
        F64::store(invs, inv);
        if (dx != nullptr) {
            widen_down<F64>(gb, n, count, g_column.get());
            typename F64::type s1 = F64::zero(), s2 = F64::zero();
            for (size_t j = 0; j < n; ++j) {
                const typename F64::type xhat =
                    F64::mul(inv, F64::sub(F64::load(column.get() + j * L), mean));
                const typename F64::type gw = F64::mul(F64::load(g_column.get() + j * L),
                                                       F64::broadcast(static_cast<double>(w[j])));
                s1 = F64::add(s1, gw);
                s2 = F64::add(s2, F64::mul(gw, xhat));
            }
            F64::store(s1s, s1);
            F64::store(s2s, s2);
        }
        for (size_t l = 0; l < count; ++l) {
            const float* x_row = xb + l * n;
            const float* g_row = gb + l * n;
            const typename F64::type m = F64::broadcast(means[l]), s = F64::broadcast(invs[l]);
            const typename F64::type scale = F64::broadcast(invs[l] / nd), nv = F64::broadcast(nd);
            const typename F64::type s1 = F64::broadcast(s1s[l]), s2 = F64::broadcast(s2s[l]);
            size_t j = 0;
            for (; j + L <= n; j += L) {
                const typename F64::type xhat = F64::mul(s, F64::sub(F64::widen(x_row + j), m));
                const typename F64::type dy = F64::widen(g_row + j);
                if (dw != nullptr) F64::add_rounded(dw + j, F64::mul(xhat, dy));
                if (dx != nullptr) {
                    const typename F64::type gw = F64::mul(dy, F64::widen(w + j));
                    const typename F64::type t =
                        F64::sub(F64::sub(F64::mul(nv, gw), s1), F64::mul(xhat, s2));
                    F64::round_store(dx + (r0 + l) * n + j, F64::mul(scale, t));
                }
            }
            for (; j < n; ++j) {
                const double xhat = invs[l] * (static_cast<double>(x_row[j]) - means[l]);
                const double dy = static_cast<double>(g_row[j]);
                if (dw != nullptr) dw[j] = dw[j] + static_cast<float>(xhat * dy);
                if (dx != nullptr) {
                    const double gw = dy * static_cast<double>(w[j]);
                    dx[(r0 + l) * n + j] =
                        static_cast<float>((invs[l] / nd) * ((nd * gw - s1s[l]) - xhat * s2s[l]));
                }
            }
        }
    }
}

}  // namespace
}  // namespace dakro::kernels
