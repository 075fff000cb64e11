/*
 * Scalar reference kernels, and the per-instruction-set tables of kernels built from them.
 * build_tables fills every slot with reference_table, then lets each available set's installer
 * overwrite its own slot. On x86-64, erf, exp and expf go back to the references in all slots
 * unless the widest detected set's vector exp matches the library bit for bit on probe values.
 * tables() builds this once on first use, and table(), table_for() and vector_math_in_use() only
 * read from it.
 */
#include "core/kernels/kernel_table.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "core/cpu.h"
#include "core/kernels/kernels_isa.h"
#include "core/kernels/row_kernel.h"

namespace dakro::kernels {

// One fma per element, so each dst value rounds once per call.
void accumulate_row_reference(float* dst, const float* src, float alpha, size_t n) {
    for (size_t j = 0; j < n; ++j) dst[j] = std::fma(alpha, src[j], dst[j]);
}

// Each row of C takes its k steps in ascending order, a whole row per step.
void gemm_accumulate_reference(size_t M, size_t K, size_t N, const float* A, size_t a_row,
                               size_t a_col, const float* B, size_t b_row, size_t b_col, float* C,
                               size_t ldc) {
    gemm_by_rows<accumulate_row_reference>(M, K, N, A, a_row, a_col, B, b_row, b_col, C, ldc);
}

// y = x * w + b, with w stored as [in, out] row-major. Each output accumulates exact products in
// double in ascending i, adds the bias last when b is non-null, and is rounded to float once.
void affine_f64_reference(size_t rows, size_t in, size_t out, const float* x, size_t ldx,
                          const float* w, const float* b, float* y, size_t ldy) {
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * ldx;
        float* y_row = y + r * ldy;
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

namespace {

// Mean and 1 / sqrt(biased variance + eps) of each row of x ([rows, n]), both in double:
// plain ascending sums, the squared deviations rounded before they are added.
void layer_norm_stats(const float* x, size_t rows, size_t n, float eps, double* mean, double* inv) {
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * n;
        double sum = 0.0;
        for (size_t j = 0; j < n; ++j) sum += static_cast<double>(x_row[j]);
        // With n = 0 the mean is 0/0 (NaN), but no element loop then runs to read it.
        const double m = sum / static_cast<double>(n);
        double squares = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double d = static_cast<double>(x_row[j]) - m;
            squares += d * d;
        }
        const double var = squares / static_cast<double>(n);
        mean[r] = m;
        // The variance is biased (divided by n), and eps is added in double before the square
        // root.
        inv[r] = 1.0 / std::sqrt(var + static_cast<double>(eps));
    }
}

}  // namespace

// out[r][j] = float(fma(inv[r] * (x[r][j] - mean[r]), w[j], b[j])) in double.
void layer_norm_forward_reference(const float* x, size_t rows, size_t n, float eps, const float* w,
                                  const float* b, float* out) {
    // Example: the row {1, 3} with eps 0 gives mean 2, variance 1, inv 1 and xhat {-1, 1}. With w
    // = 1 and b = 0 the output is {-1, 1}.
    std::vector<double> mean(rows), inv(rows);
    layer_norm_stats(x, rows, n, eps, mean.data(), inv.data());
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * n;
        float* out_row = out + r * n;
        for (size_t j = 0; j < n; ++j) {
            const double xhat = inv[r] * (static_cast<double>(x_row[j]) - mean[r]);
            out_row[j] = static_cast<float>(
                std::fma(xhat, static_cast<double>(w[j]), static_cast<double>(b[j])));
        }
    }
}

// The row sums S1 = sum of gw_j and S2 = sum of gw_j xhat_j (gw_j = g_j w_j) ascending in double,
// then dx[r][j] = float((inv / N) ((N gw_j - S1) - xhat_j S2)) when dx is given, and
// dw[j] = dw[j] + float(xhat_j g_j) row by row when dw is given.
void layer_norm_backward_reference(const float* x, const float* g, const float* w, size_t rows,
                                   size_t n, float eps, float* dx, float* dw) {
    // xhat and gw hold one row
    const double n_d = static_cast<double>(n);
    std::vector<double> mean(rows), inv(rows), xhat(n), gw(n);
    layer_norm_stats(x, rows, n, eps, mean.data(), inv.data());
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * n;
        const float* g_row = g + r * n;
        double s1 = 0.0, s2 = 0.0;
        for (size_t j = 0; j < n; ++j) {
            xhat[j] = inv[r] * (static_cast<double>(x_row[j]) - mean[r]);
            const double d = static_cast<double>(g_row[j]);
            // dw accumulates over rows, one float rounding per row, so it must hold its starting
            // values before the call. The update runs even when dx is null.
            if (dw != nullptr) dw[j] = dw[j] + static_cast<float>(xhat[j] * d);
            gw[j] = d * static_cast<double>(w[j]);
            s1 += gw[j];
            s2 += gw[j] * xhat[j];
        }
        // Without dx, s1 and s2 go unused and only dw is produced.
        if (dx == nullptr) continue;
        float* dx_row = dx + r * n;
        const double scale = inv[r] / n_d;
        for (size_t j = 0; j < n; ++j) {
            dx_row[j] = static_cast<float>(scale * ((n_d * gw[j] - s1) - xhat[j] * s2));
        }
    }
}

// erf, exp and expf are the plain library calls every slot falls back to when vector math is not
// kept.
void erf_reference(const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = std::erf(x[i]);
}

void exp_reference(const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

void expf_reference(const float* x, float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

// Everything is computed in double: e = erf(v / gelu_sqrt_2) + 1 and a = (v * 0.5) * e. slope,
// when non-null, is fma(v, exp(-(v*v)/2) / gelu_sqrt_2pi, e * 0.5). z[i] is read into v before
// either output is written, so a or slope may alias z.
void gelu_reference(const float* z, float* a, float* slope, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(z[i]);
        const double e = std::erf(v / gelu_sqrt_2) + 1.0;
        if (slope != nullptr) {
            // The grouping ((v * -0.5) * v) fixes the rounding order that gelu_lanes repeats.
            const double g = std::exp((v * -0.5) * v);
            slope[i] = static_cast<float>(std::fma(v, g / gelu_sqrt_2pi, e * 0.5));
        }
        a[i] = static_cast<float>((v * 0.5) * e);
    }
}

namespace {

// Requires n >= 1, because row[0] is read unconditionally. A NaN after the first entry never
// replaces m, but a NaN in row[0] stays.
float row_max(const float* row, size_t n) {
    float m = row[0];
    for (size_t j = 1; j < n; ++j) {
        if (row[j] > m) m = row[j];
    }
    return m;
}

}  // namespace

void softmax_row_sums_reference(const float* x, size_t rows, size_t n, float* max, double* sum) {
    for (size_t r = 0; r < rows; ++r) {
        const float* row = x + r * n;
        const float m = row_max(row, n);
        double s = 0.0;
        // The subtraction rounds in float, and exp and the sum run in double. Subtracting the
        // maximum keeps every exponent at or below 0, so each term lies in (0, 1], the sum is at
        // least 1 and it cannot overflow.
        for (size_t j = 0; j < n; ++j) s += std::exp(static_cast<double>(row[j] - m));
        max[r] = m;
        sum[r] = s;
    }
}

// This one is all float. One reciprocal of the ascending sum is scaled and then multiplied into
// every entry. Example: the row {0, 0} with scale 1 gives out {1, 1}, s = 2, r_scale = 0.5, and so
// {0.5, 0.5}.
void softmax_rows_scaled_reference(const float* x, size_t rows, size_t n, float scale, float* y) {
    for (size_t r = 0; r < rows; ++r) {
        const float* row = x + r * n;
        float* out = y + r * n;
        const float m = row_max(row, n);
        float s = 0.0f;
        for (size_t j = 0; j < n; ++j) {
            out[j] = std::exp(row[j] - m);
            s = s + out[j];
        }
        const float r_scale = scale * (1.0f / s);
        for (size_t j = 0; j < n; ++j) out[j] = out[j] * r_scale;
    }
}

namespace {

// With weight_decay 0 the gradient comes back exactly as given and 0 * w is never evaluated.
// Otherwise the result is g + weight_decay * w as one fma.
float decayed(float g, float w, float weight_decay) {
    return weight_decay == 0.0f ? g : std::fma(weight_decay, w, g);
}

}  // namespace

void sgd_update_reference(float* w, const float* g, size_t n, const SgdConstants& c) {
    for (size_t i = 0; i < n; ++i) {
        // w -= learning_rate * gradient, rounded once.
        w[i] = std::fma(-c.learning_rate, decayed(g[i], w[i], c.weight_decay), w[i]);
    }
}

void sgd_momentum_update_reference(float* w, const float* g, float* buf, size_t n,
                                   const SgdConstants& c) {
    for (size_t i = 0; i < n; ++i) {
        // buf carries state between calls: it takes momentum * buf plus the decayed gradient, and
        // w then steps along the updated buf.
        buf[i] = std::fma(c.momentum, buf[i], decayed(g[i], w[i], c.weight_decay));
        w[i] = std::fma(-c.learning_rate, buf[i], w[i]);
    }
}

void adam_update_reference(float* w, const float* g, float* m, float* v, size_t n,
                           const AdamConstants& c) {
    for (size_t i = 0; i < n; ++i) {
        const float gd = decayed(g[i], w[i], c.weight_decay);
        // 1 - beta and the bias corrections come ready-made from c. The squared term is formed as
        // gd * (gd * one_minus_beta2).
        m[i] = std::fma(c.beta1, m[i], gd * c.one_minus_beta1);
        v[i] = std::fma(c.beta2, v[i], gd * (gd * c.one_minus_beta2));
        const float m_hat = m[i] / c.bias_correction1;
        const float v_hat = v[i] / c.bias_correction2;
        // epsilon is added after the square root of the corrected second moment.
        w[i] = w[i] - (c.learning_rate * m_hat) / (std::sqrt(v_hat) + c.epsilon);
    }
}

namespace {

// Every entry is a reference function, and this table is the starting content of each slot.
constexpr KernelTable reference_table = {
    .accumulate_row = accumulate_row_reference,
    .gemm_accumulate = gemm_accumulate_reference,
    .affine_f64 = affine_f64_reference,
    .layer_norm_forward = layer_norm_forward_reference,
    .layer_norm_backward = layer_norm_backward_reference,
    .sgd_update = sgd_update_reference,
    .sgd_momentum_update = sgd_momentum_update_reference,
    .adam_update = adam_update_reference,
    .erf = erf_reference,
    .exp = exp_reference,
    .expf = expf_reference,
    .scores_f64 = scores_f64_reference,
    .softmax_f64 = softmax_f64_reference,
    .weighted_sum_fma = weighted_sum_fma_reference,
    .weighted_sum_rounded = weighted_sum_rounded_reference,
    .softmax_grad_f64 = softmax_grad_f64_reference,
    .gelu = gelu_reference,
    .softmax_row_sums = softmax_row_sums_reference,
    .softmax_rows_scaled = softmax_rows_scaled_reference,
};

// Floats d whose exp(double(d)) the library's build without fused steps rounds otherwise.
constexpr uint32_t fused_probe[] = {0x3a685a9c, 0x3b8024b6, 0x3d00397d, 0x3e800218,
                                    0x3f80032e, 0x40800a74, 0x41801c82, 0x430008e4};

// Whether the library is the one the vector math repeats, asked through the vector exp of `t`.
bool library_repeated_by(const KernelTable& t) {
#if defined(__GLIBC__) && defined(__x86_64__)
    // Any library version other than the one compared rejects vector math before the probes run.
    if (std::strcmp(gnu_get_libc_version(), "2.36") != 0) return false;
    // Each probe goes through t's exp as a one-element call and must match std::exp bit for bit.
    // One mismatch is enough to reject vector math.
    for (const uint32_t bits : fused_probe) {
        const double x = static_cast<double>(std::bit_cast<float>(bits));
        double y;
        t.exp(&x, &y, 1);
        if (std::bit_cast<uint64_t>(y) != std::bit_cast<uint64_t>(std::exp(x))) return false;
    }
    return true;
#else
    (void)t;
    return false;
#endif
}

// by_isa is indexed by a cpu::Isa value cast to size_t. vector_math records the outcome of the
// probe.
struct Tables {
    std::array<KernelTable, 4> by_isa;
    bool vector_math = false;
};

// One table per instruction-set code, each the reference overlaid with what its set installs.
// An installer runs only on a processor that has its set: compiled for that set, even the stores
// that fill the table may use its instructions. The vector math stays only where the library is
// the one it repeats.
Tables build_tables() {
    Tables t;
    // Starting from the reference means a set with no installer, or one absent from this
    // processor, still gets a complete table.
    t.by_isa.fill(reference_table);
#if defined(__x86_64__)
    if (cpu::available(cpu::Isa::Avx2)) install_avx2(t.by_isa[static_cast<size_t>(cpu::Isa::Avx2)]);
    if (cpu::available(cpu::Isa::Avx512)) {
        install_avx512(t.by_isa[static_cast<size_t>(cpu::Isa::Avx512)]);
    }
    // Only the widest detected set's exp is probed. If that set is neither Avx2 nor Avx512,
    // vector_math stays false.
    const cpu::Isa widest = cpu::detected();
    if (widest == cpu::Isa::Avx2 || widest == cpu::Isa::Avx512) {
        t.vector_math = library_repeated_by(t.by_isa[static_cast<size_t>(widest)]);
    }
    // The reset covers every slot, so all sets then share the library's erf, exp and expf.
    if (!t.vector_math) {
        for (KernelTable& k : t.by_isa) {
            k.erf = erf_reference;
            k.exp = exp_reference;
            k.expf = expf_reference;
        }
    }
#elif defined(__aarch64__)
    // vector_math stays false on this path, so vector_math_in_use reports false.
    if (cpu::available(cpu::Isa::Neon)) install_neon(t.by_isa[static_cast<size_t>(cpu::Isa::Neon)]);
#endif
    return t;
}

const Tables& tables() {
    // The function-local static is built on the first call, with thread-safe initialisation, and
    // later calls reuse it.
    static const Tables t = build_tables();
    return t;
}

}  // namespace

// cpu::active() is read on every call, not cached.
const KernelTable& table() { return table_for(cpu::active()); }

// isa must be one of the four codes, because std::array's operator[] does no bounds check.
const KernelTable& table_for(cpu::Isa isa) { return tables().by_isa[static_cast<size_t>(isa)]; }

bool vector_math_in_use() { return tables().vector_math; }

}  // namespace dakro::kernels
