#pragma once

// The softmax rows of the cross-entropy loss (KernelTable::softmax_row_sums and
// softmax_rows_scaled), written once over a float and a double vector type (core/kernels/vec.h).
// Internal linkage, so each instruction set gets its own copy.
//
// Lane layout: the row maximum, the differences, the exponentials and the scaling run across
// columns, lane l holding column j + l of one row. The row sums, whose order is fixed, run in
// plain code, one chain per row with the chains of `side` rows interleaved so that they overlap;
// each chain still adds its row's terms in ascending order.

#include <cstddef>

#include "core/cpu.h"
#include "core/kernels/kernel_table.h"
#include "core/kernels/scratch.h"

namespace dakro::kernels {
namespace {

// The rows whose sums run side by side.
constexpr size_t side = 8;

// The maximum of row[0 .. n - 1] as the plain loop finds it: m = row[0], then m = row[j] where
// row[j] > m. Each lane keeps that rule over its own columns, starting from row[0], and the lanes
// are then combined the same way; a NaN never wins a comparison, so a NaN in row[0] stays and any
// other is passed over, as in the plain loop. The lanes find the same value in another order,
// which can only differ in the sign of a zero maximum: a zero maximum is found again in order.
template <class F32>
float row_max_lanes(const float* row, size_t n) {
    constexpr size_t L = F32::lanes;
    auto plain = [&](size_t from, float m) {
        for (size_t j = from; j < n; ++j) {
            if (row[j] > m) m = row[j];
        }
        return m;
    };
    if (n < 2 * L) return plain(1, row[0]);
    typename F32::type m0 = F32::broadcast(row[0]), m1 = m0;
    size_t j = 0;
    for (; j + 2 * L <= n; j += 2 * L) {
        m0 = F32::max(F32::load(row + j), m0);
        m1 = F32::max(F32::load(row + j + L), m1);
    }
    alignas(64) float lanes[2 * L];
    F32::store(lanes, m0);
    F32::store(lanes + L, m1);
    float m = lanes[0];
    for (size_t l = 1; l < 2 * L; ++l) {
        if (lanes[l] > m) m = lanes[l];
    }
    m = plain(j, m);
    return m == 0.0f ? plain(1, row[0]) : m;
}

// s[q] = s[q] + t[q * n + j] for j ascending, for each of the `count` rows of t (count <= side):
// one chain per row, the chains interleaved.
template <class T>
void add_rows_side_by_side(const T* t, size_t n, size_t count, T* s) {
    if (count == side) {
        for (size_t j = 0; j < n; ++j) {
#pragma GCC unroll 8
            for (size_t q = 0; q < side; ++q) s[q] = s[q] + t[q * n + j];
        }
        return;
    }
    for (size_t j = 0; j < n; ++j) {
        for (size_t q = 0; q < count; ++q) s[q] = s[q] + t[q * n + j];
    }
}

// Isa is the set whose table holds this kernel: its exp is the one it calls.
template <class F32, class D, cpu::Isa Isa>
void softmax_row_sums_lanes(const float* x, size_t rows, size_t n, float* max, double* sum) {
    constexpr size_t L = F32::lanes;
    const KernelTable& table = table_for(Isa);
    // e holds the widened differences of `side` rows, then their exponentials
    Scratch<double> e(side * n);
    for (size_t r0 = 0; r0 < rows; r0 += side) {
        const size_t count = smaller(side, rows - r0);
        for (size_t q = 0; q < count; ++q) {
            const float* row = x + (r0 + q) * n;
            const float m = row_max_lanes<F32>(row, n);
            max[r0 + q] = m;
            const typename F32::type mv = F32::broadcast(m);
            double* d = e.get() + q * n;
            size_t j = 0;
            for (; j + L <= n; j += L) {
                const typename F32::type diff = F32::sub(F32::load(row + j), mv);
                D::store(d + j, D::widen_low(diff));
                D::store(d + j + D::lanes, D::widen_high(diff));
            }
            for (; j < n; ++j) d[j] = static_cast<double>(row[j] - m);
        }
        table.exp(e.get(), e.get(), count * n);
        double s[side] = {};
        add_rows_side_by_side(e.get(), n, count, s);
        for (size_t q = 0; q < count; ++q) sum[r0 + q] = s[q];
    }
}

template <class F32, cpu::Isa Isa>
void softmax_rows_scaled_lanes(const float* x, size_t rows, size_t n, float scale, float* y) {
    constexpr size_t L = F32::lanes;
    const KernelTable& table = table_for(Isa);
    for (size_t r0 = 0; r0 < rows; r0 += side) {
        const size_t count = smaller(side, rows - r0);
        float* block = y + r0 * n;
        for (size_t q = 0; q < count; ++q) {
            const float* row = x + (r0 + q) * n;
            float* out = block + q * n;
            const float m = row_max_lanes<F32>(row, n);
            const typename F32::type mv = F32::broadcast(m);
            size_t j = 0;
            for (; j + L <= n; j += L) F32::store(out + j, F32::sub(F32::load(row + j), mv));
            for (; j < n; ++j) out[j] = row[j] - m;
        }
        table.expf(block, block, count * n);
        float s[side] = {};
        add_rows_side_by_side(block, n, count, s);
        for (size_t q = 0; q < count; ++q) {
            float* out = block + q * n;
            const float r = scale * (1.0f / s[q]);
            const typename F32::type rv = F32::broadcast(r);
            size_t j = 0;
            for (; j + L <= n; j += L) F32::store(out + j, F32::mul(F32::load(out + j), rv));
            for (; j < n; ++j) out[j] = out[j] * r;
        }
    }
}

}  // namespace
}  // namespace dakro::kernels
