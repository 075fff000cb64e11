#pragma once

// The vector layer norm shared by the per-ISA sources, written once over a lane type V. Included
// only by those sources: everything here has internal linkage, so each instruction set gets its
// own copy.
//
// Lane layout: the row sums (mean, variance, S1 and S2) run across rows, lane l holding row
// r0 + l of a block of V::lanes rows, each lane its own ascending chain over j (elements are
// gathered down the block). The element-wise steps run across columns, lane l holding column
// j + l of one row. Column tails use the same double operations one element at a time.
//
// V provides `lanes`, a double vector type D, an index type I and: zero, set1, index(stride,
// count) and gather(p, index) (lane l reads p[l * stride] for l < count, p[0] otherwise, widened),
// load(p) (lanes consecutive floats widened),
// load_doubles(p), round_store(p, d) (to floats), add_rounded(p, d) (p[l] = p[l] + float(d[l])),
// add, sub, mul, div, sqrt, fma and to_array.

#include <cmath>
#include <cstddef>
#include <vector>

namespace dakro::ln_kernels {
namespace {

// mean and inv of rows r0 .. r0 + count - 1 of x ([*, n]), as in the plain loop. column is
// [n, lanes]: column[j] holds element j of the block's rows, gathered once and read again later.
template <class V>
void block_stats(const float* x, size_t n, size_t count, float eps, double* column,
                 typename V::D& mean, typename V::D& inv) {
    const typename V::I rows = V::index(n, count);
    const typename V::D nd = V::set1(static_cast<double>(n));
    typename V::D sum = V::zero();
    for (size_t j = 0; j < n; ++j) {
        const typename V::D v = V::gather(x + j, rows);
        V::to_array(v, column + j * V::lanes);
        sum = V::add(sum, v);
    }
    mean = V::div(sum, nd);
    typename V::D squares = V::zero();
    for (size_t j = 0; j < n; ++j) {
        const typename V::D d = V::sub(V::load_doubles(column + j * V::lanes), mean);
        squares = V::add(squares, V::mul(d, d));
    }
    const typename V::D var = V::div(squares, nd);
    inv = V::div(V::set1(1.0), V::sqrt(V::add(var, V::set1(static_cast<double>(eps)))));
}

template <class V>
void forward_rows(const float* x, size_t rows, size_t n, float eps, const float* w, const float* b,
                  float* out) {
    constexpr size_t L = V::lanes;
    double means[L], invs[L];
    std::vector<double> column(n * L);
    for (size_t r0 = 0; r0 < rows; r0 += L) {
        const size_t count = rows - r0 < L ? rows - r0 : L;
        typename V::D mean, inv;
        block_stats<V>(x + r0 * n, n, count, eps, column.data(), mean, inv);
        V::to_array(mean, means);
        V::to_array(inv, invs);
        for (size_t l = 0; l < count; ++l) {
            const float* x_row = x + (r0 + l) * n;
            float* out_row = out + (r0 + l) * n;
            const typename V::D m = V::set1(means[l]), s = V::set1(invs[l]);
            size_t j = 0;
            for (; j + L <= n; j += L) {
                const typename V::D xhat = V::mul(s, V::sub(V::load(x_row + j), m));
                V::round_store(out_row + j, V::fma(xhat, V::load(w + j), V::load(b + j)));
            }
            for (; j < n; ++j) {
                const double xhat = invs[l] * (static_cast<double>(x_row[j]) - means[l]);
                out_row[j] = static_cast<float>(
                    std::fma(xhat, static_cast<double>(w[j]), static_cast<double>(b[j])));
            }
        }
    }
}

template <class V>
void backward_rows(const float* x, const float* g, const float* w, size_t rows, size_t n, float eps,
                   float* dx, float* dw) {
    constexpr size_t L = V::lanes;
    const double nd = static_cast<double>(n);
    double means[L], invs[L], s1s[L], s2s[L];
    std::vector<double> column(n * L);
    for (size_t r0 = 0; r0 < rows; r0 += L) {
        const size_t count = rows - r0 < L ? rows - r0 : L;
        const float* xb = x + r0 * n;
        const float* gb = g + r0 * n;
        typename V::D mean, inv;
        block_stats<V>(xb, n, count, eps, column.data(), mean, inv);
        V::to_array(mean, means);
        V::to_array(inv, invs);
        if (dx != nullptr) {
            const typename V::I block = V::index(n, count);
            typename V::D s1 = V::zero(), s2 = V::zero();
            for (size_t j = 0; j < n; ++j) {
                const typename V::D xhat =
                    V::mul(inv, V::sub(V::load_doubles(column.data() + j * L), mean));
                const typename V::D gw =
                    V::mul(V::gather(gb + j, block), V::set1(static_cast<double>(w[j])));
                s1 = V::add(s1, gw);
                s2 = V::add(s2, V::mul(gw, xhat));
            }
            V::to_array(s1, s1s);
            V::to_array(s2, s2s);
        }
        for (size_t l = 0; l < count; ++l) {
            const float* x_row = xb + l * n;
            const float* g_row = gb + l * n;
            const typename V::D m = V::set1(means[l]), s = V::set1(invs[l]);
            const typename V::D scale = V::set1(invs[l] / nd), nv = V::set1(nd);
            const typename V::D s1 = V::set1(s1s[l]), s2 = V::set1(s2s[l]);
            size_t j = 0;
            for (; j + L <= n; j += L) {
                const typename V::D xhat = V::mul(s, V::sub(V::load(x_row + j), m));
                const typename V::D dy = V::load(g_row + j);
                if (dw != nullptr) V::add_rounded(dw + j, V::mul(xhat, dy));
                if (dx != nullptr) {
                    const typename V::D gw = V::mul(dy, V::load(w + j));
                    const typename V::D t = V::sub(V::sub(V::mul(nv, gw), s1), V::mul(xhat, s2));
                    V::round_store(dx + (r0 + l) * n + j, V::mul(scale, t));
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
}  // namespace dakro::ln_kernels
