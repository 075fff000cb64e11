// The plain loops of the attention kernels (kernel_table.h states each contract): the scalar
// table runs them, and every vector path gives their bits.

#include <cmath>
#include <limits>
#include <vector>

#include "core/kernels/attention_kernel.h"
#include "core/kernels/kernel_table.h"

namespace dakro::kernels {

// Each query row r gets scores only for its first key_count(causal, past, r, cols) key columns,
// and entries of s beyond that count are left unwritten. A score is the dot product of row r of a
// with row c of b, summed in double in ascending u and then multiplied by scale.
void scores_f64_reference(size_t rows, size_t inner, size_t cols, const float* a, size_t lda,
                          const float* b, size_t ldb, double scale, bool causal, size_t past,
                          double* s, size_t lds) {
    for (size_t r = 0; r < rows; ++r) {
        const float* a_row = a + r * lda;
        const size_t visible = key_count(causal, past, r, cols);
        for (size_t c = 0; c < visible; ++c) {
            const float* b_row = b + c * ldb;
            double d = 0.0;
            for (size_t u = 0; u < inner; ++u) {
                // Both factors are widened floats, so each product is exact in double. Only the
                // running sum rounds.
                d += static_cast<double>(a_row[u]) * static_cast<double>(b_row[u]);
            }
            s[r * lds + c] = scale * d;
        }
    }
}

// Per row, the maximum m is taken over the visible scores. Each visible finite score gets exp(s -
// m), and each of these is divided by their total. Every column up to cols is written: p holds the
// double probability, P (when non-null) its float rounding, and gate (when non-null) 1 for a
// weighted column and 0 otherwise.
void softmax_f64_reference(size_t rows, size_t cols, const double* s, size_t lds, bool causal,
                           size_t past, double* p, float* P, float* gate, size_t ld) {
    std::vector<double> e(cols);
    std::vector<bool> weighted(cols);
    for (size_t r = 0; r < rows; ++r) {
        const double* s_row = s + r * lds;
        const size_t visible = key_count(causal, past, r, cols);
        // A NaN score never wins the comparison, so it cannot become m. If every visible score is
        // -infinity, m stays -infinity, but no column is weighted, so it is never used.
        double m = -std::numeric_limits<double>::infinity();
        for (size_t c = 0; c < visible; ++c) {
            if (m < s_row[c]) m = s_row[c];
        }
        double total = 0.0;
        for (size_t c = 0; c < cols; ++c) {
            // Hidden columns and non-finite scores (a -infinity mask, a NaN) are kept out of the
            // total and get probability 0.
            weighted[c] = c < visible && std::isfinite(s_row[c]);
            if (!weighted[c]) continue;
            e[c] = std::exp(s_row[c] - m);
            total += e[c];
        }
        for (size_t c = 0; c < cols; ++c) {
            // When no column was weighted, total is 0, so the whole row becomes 0 and no division
            // happens. Example: visible scores {-inf, -inf} give p = {0, 0} and gate = {0, 0}.
            const bool w = weighted[c] && total != 0.0;
            const double pc = w ? e[c] / total : 0.0;
            p[r * ld + c] = pc;
            if (P != nullptr) P[r * ld + c] = static_cast<float>(pc);
            if (gate != nullptr) gate[r * ld + c] = w ? 1.0f : 0.0f;
        }
    }
}

// out row r += c(r, k) * src row k over term_range, with one fused multiply-add per element in
// ascending k. Separate row and column strides let c be read transposed in place. A zero
// coefficient skips its term, so an infinite or NaN src row cannot turn out into NaN through 0 *
// inf.
void weighted_sum_fma_reference(size_t rows, size_t n, size_t count, const float* c, size_t c_row,
                                size_t c_col, Band band, size_t past, const float* src,
                                size_t ld_src, float* out, size_t ld_out) {
    for (size_t r = 0; r < rows; ++r) {
        const TermRange terms = term_range(band, past, r, count);
        float* out_row = out + r * ld_out;
        for (size_t k = terms.first; k < terms.last; ++k) {
            const float ck = c[r * c_row + k * c_col];
            if (ck == 0.0f) continue;
            const float* src_row = src + k * ld_src;
            for (size_t u = 0; u < n; ++u) out_row[u] = std::fma(ck, src_row[u], out_row[u]);
        }
    }
}

// Coefficients are in double here. Each product is formed in double, rounded to float and then
// added in float, so there are two roundings per term rather than one fma. A term runs only where
// gate is nonzero, and gate shares c's strides.
void weighted_sum_rounded_reference(size_t rows, size_t n, size_t count, const double* c,
                                    const float* gate, size_t x_row, size_t x_col, Band band,
                                    size_t past, const float* src, size_t ld_src, float* out,
                                    size_t ld_out) {
    for (size_t r = 0; r < rows; ++r) {
        const TermRange terms = term_range(band, past, r, count);
        float* out_row = out + r * ld_out;
        for (size_t k = terms.first; k < terms.last; ++k) {
            if (gate[r * x_row + k * x_col] == 0.0f) continue;
            const double ck = c[r * x_row + k * x_col];
            const float* src_row = src + k * ld_src;
            for (size_t u = 0; u < n; ++u) {
                out_row[u] = out_row[u] + static_cast<float>(ck * static_cast<double>(src_row[u]));
            }
        }
    }
}

// For each row, dot is the sum of P * dP over the visible columns, and then ds = scale * (dP -
// dot) * P for those columns. Columns past the visible count are not written, and P, dP and ds
// share the leading dimension ld.
void softmax_grad_f64_reference(size_t rows, size_t cols, const float* P, const double* dP,
                                size_t ld, bool causal, size_t past, double scale, double* ds) {
    for (size_t r = 0; r < rows; ++r) {
        const size_t visible = key_count(causal, past, r, cols);
        const float* P_row = P + r * ld;
        const double* dP_row = dP + r * ld;
        double dot = 0.0;
        for (size_t c = 0; c < visible; ++c) {
            // Skipping columns where P is zero keeps a non-finite dP at an unweighted column out
            // of dot.
            if (P_row[c] != 0.0f) dot += static_cast<double>(P_row[c]) * dP_row[c];
        }
        for (size_t c = 0; c < visible; ++c) {
            ds[r * ld + c] = scale * ((dP_row[c] - dot) * static_cast<double>(P_row[c]));
        }
    }
}

}  // namespace dakro::kernels
