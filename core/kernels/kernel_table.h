#pragma once

// Every vector kernel of the engine, behind one table of entry points. The table of the running
// instruction set (cpu::active()) is table(); a caller asks it for its kernel and never
// switches on the instruction set itself.
//
// Each entry's contract is its plain reference function declared beside it (defined in
// kernel_table.cpp): the scalar path runs exactly that loop, and every other path gives its bits
// on every input, because the vector code performs the same operations in the same order on
// each output (core/kernels/vec.h describes the lanes and what each operation rounds).
//
// Adding a kernel:
//   1. one entry in KernelTable, with its contract in a comment;
//   2. its plain reference function beside it, here and in kernel_table.cpp, which puts it in
//      the scalar table (the starting point of every other table);
//   3. its vector version: a template over the vector types in core/kernels/<family>_kernel.h,
//      installed for every vector instruction set by install_lanes (lanes_table.h), or by one
//      set's installer (kernels_avx2.cpp, kernels_avx512.cpp, kernels_neon.cpp) when only that
//      set has it. A set that installs nothing keeps the reference;
//   4. a test of every path against a plain loop written in the test, on sizes that are no
//      multiple of any vector width.

#include <cstddef>

#include "core/cpu.h"

namespace dakro::kernels {

// The settings of one SGD step.
struct SgdConstants {
    float learning_rate;
    float momentum;
    float weight_decay;
};

// What one Adam step computes once and every element uses.
struct AdamConstants {
    float learning_rate;
    float beta1;
    float beta2;
    float one_minus_beta1;   // 1 - beta1, rounded once
    float one_minus_beta2;   // 1 - beta2, rounded once
    float bias_correction1;  // 1 - powf(beta1, t)
    float bias_correction2;  // 1 - powf(beta2, t)
    float epsilon;
    float weight_decay;
};

// The terms k of output row r that an attention kernel takes (count terms in all): every one,
// those with k <= r + past (row r is a query, k its keys), or those with k + past >= r (row r is
// a key, k the queries that see it).
enum class Band { All, UpToRow, FromRow };

struct KernelTable {
    // dst[j] = fma(alpha, src[j], dst[j]) for j < n, in single precision. dst and src do not
    // overlap.
    void (*accumulate_row)(float* dst, const float* src, float alpha, size_t n);

    // C += A x B as fused chains: for every (i, j), for k = 0 .. K - 1 ascending,
    // C[i][j] = fma(A(i, k), B(k, j), C[i][j]), so callers choose the start value by filling C.
    // A(i, k) = A[i * a_row + k * a_col], B(k, j) = B[k * b_row + j * b_col], C is row-major with
    // row stride ldc and overlaps neither A nor B.
    void (*gemm_accumulate)(size_t M, size_t K, size_t N, const float* A, size_t a_row,
                            size_t a_col, const float* B, size_t b_row, size_t b_col, float* C,
                            size_t ldc);

    // The affine map carried in double: y[r][k] = float(acc) with acc = 0.0, then for i
    // ascending acc = acc + double(x[r][i]) * double(W[i][k]), then acc + double(b[k]) when b is
    // given. x is [rows, in] with row stride ldx, W is [in, out] row-major, b is [out] or null,
    // y is [rows, out] with row stride ldy and overlaps nothing else.
    void (*affine_f64)(size_t rows, size_t in, size_t out, const float* x, size_t ldx,
                       const float* w, const float* b, float* y, size_t ldy);

    // Layer norm of each row of x ([rows, n]) with scale w and shift b ([n]) into out
    // ([rows, n]); the statistics and the output step are carried in double.
    void (*layer_norm_forward)(const float* x, size_t rows, size_t n, float eps, const float* w,
                               const float* b, float* out);

    // Its input gradient into dx ([rows, n]) and its scale gradient added row by row into dw
    // ([n]) from x and the output gradient g ([rows, n]); dx or dw may be null when not wanted.
    void (*layer_norm_backward)(const float* x, const float* g, const float* w, size_t rows,
                                size_t n, float eps, float* dx, float* dw);

    // The optimizer updates of n elements, in single precision, each element on its own. The
    // decayed gradient g' is g[i] when the weight decay d is zero and fma(d, w[i], g[i]) otherwise.
    //   sgd_update:           w[i] = fma(-lr, g', w[i])
    //   sgd_momentum_update:  buf[i] = fma(momentum, buf[i], g'); w[i] = fma(-lr, buf[i], w[i])
    //   adam_update:          m[i] = fma(beta1, m[i], g' * (1 - beta1));
    //                         v[i] = fma(beta2, v[i], g' * (g' * (1 - beta2)));
    //                         w[i] = w[i] - (lr * (m[i] / bc1)) / (sqrt(v[i] / bc2) + epsilon),
    //                         every product, quotient, root, sum and difference rounded once.
    // The gradient is only read; w, g, buf, m and v do not overlap.
    void (*sgd_update)(float* w, const float* g, size_t n, const SgdConstants& c);
    void (*sgd_momentum_update)(float* w, const float* g, float* buf, size_t n,
                                const SgdConstants& c);
    void (*adam_update)(float* w, const float* g, float* m, float* v, size_t n,
                        const AdamConstants& c);
    // y[i] = std::erf(x[i]), std::exp(x[i]) and std::exp(float x[i]) for i < n, with the
    // library's bits. x and y may be the same array; otherwise they do not overlap. The vector
    // versions (vector_math_kernel.h) repeat the library's own operations and are installed only
    // where the process runs the library they repeat (vector_math_in_use()); an exhaustive check
    // (tools/check_vector_math) finds them bit-identical on every input the GELU and the loss
    // feed them: erf(double(z) / sqrt 2), exp((double(z) * -0.5) * double(z)), exp(double(d))
    // and expf(d) for every float z and d. Other inputs are sampled by the tests only.
    void (*erf)(const double* x, double* y, size_t n);
    void (*exp)(const double* x, double* y, size_t n);
    void (*expf)(const float* x, float* y, size_t n);

    // ---- attention, one head at a time (nn/multi_head_attention.cpp). `causal` limits row r to
    // the keys c <= past + r; past is the number of keys before the first query.

    // s[r][c] = scale * (sum over u ascending of double(a[r][u]) * double(b[c][u]), from 0.0),
    // in double, for c < cols (and c <= past + r when causal); every other entry of s is left as
    // it was. a is [rows, inner] with row stride lda, b is [cols, inner] with ldb, s is
    // [rows, cols] with lds.
    void (*scores_f64)(size_t rows, size_t inner, size_t cols, const float* a, size_t lda,
                       const float* b, size_t ldb, double scale, bool causal, size_t past,
                       double* s, size_t lds);

    // The softmax of each row of scores s over its keys (c < cols, and c <= past + r when
    // causal): m = the largest score (m < s replaces m, so a NaN never does), e = exp(s - m) for
    // every finite score, total = the sum of the e in ascending c from 0.0. When total != 0 a key
    // with an e is weighted: p = e / total in double, P = float(p), gate = 1. Every other entry
    // c < cols of the row gets p = P = gate = 0. p (which may be s itself) is [rows, cols]
    // with row stride ld, like P and gate, which may be null.
    void (*softmax_f64)(size_t rows, size_t cols, const double* s, size_t lds, bool causal,
                        size_t past, double* p, float* P, float* gate, size_t ld);

    // out[r][u] = fma(c(r, k), src[k][u], out[r][u]) in single precision, for u < n and k
    // ascending over the terms of row r (band) with c(r, k) != 0; c(r, k) = c[r * c_row + k *
    // c_col] is read only for the terms of the band. src is [count, n] with row stride ld_src,
    // out [rows, n] with ld_out, overlapping neither.
    void (*weighted_sum_fma)(size_t rows, size_t n, size_t count, const float* c, size_t c_row,
                             size_t c_col, Band band, size_t past, const float* src, size_t ld_src,
                             float* out, size_t ld_out);

    // out[r][u] = out[r][u] + float(c(r, k) * double(src[k][u])), the product rounded to float
    // and the addition in single precision, for u < n and k ascending over the terms of row r
    // (band) with gate(r, k) != 0. c (double) and gate (float) are both read at
    // [r * x_row + k * x_col], only for the terms of the band; src and out as above.
    void (*weighted_sum_rounded)(size_t rows, size_t n, size_t count, const double* c,
                                 const float* gate, size_t x_row, size_t x_col, Band band,
                                 size_t past, const float* src, size_t ld_src, float* out,
                                 size_t ld_out);

    // The softmax backward of each row r over its keys (as for softmax_f64): dot = the sum over
    // ascending c of double(P[r][c]) * dP[r][c] over the keys with P != 0, from 0.0; then
    // ds[r][c] = scale * ((dP[r][c] - dot) * double(P[r][c])) for every key. P, dP and ds are
    // [rows, cols] with row stride ld; ds may be dP itself; entries outside the keys are left.
    void (*softmax_grad_f64)(size_t rows, size_t cols, const float* P, const double* dP, size_t ld,
                             bool causal, size_t past, double scale, double* ds);

    // ---- the feed-forward block's GELU (nn/feed_forward.cpp) and the loss's softmax rows
    // (nn/cross_entropy_loss.cpp)

    // The GELU and, when slope is not null, its slope, for i < n, with v = double(z[i]) and
    // e = erf(v / gelu_sqrt_2) + 1.0, all in double:
    //   a[i] = float((v * 0.5) * e)
    //   slope[i] = float(fma(v, exp((v * -0.5) * v) / gelu_sqrt_2pi, e * 0.5))
    // erf and exp are the table's own. a or slope may be z; otherwise nothing overlaps.
    void (*gelu)(const float* z, float* a, float* slope, size_t n);

    // The softmax rows of the cross-entropy loss. Each row of x ([rows, n], n > 0) has the
    // maximum m of the plain loop m = row[0]; m = row[j] where row[j] > m (single precision, a
    // NaN never replaces m). softmax_row_sums stores m in max[r] and the sum over j ascending of
    // exp(double(row[j] - m)), from 0.0 in double, in sum[r]. softmax_rows_scaled writes
    // y[r][j] = e_j * (scale * (1 / s)), e_j = expf(row[j] - m) and s the sum over j ascending of
    // e_j from 0, all in single precision with 1 / s rounded before the product. exp and expf are
    // the table's own; y does not overlap x.
    void (*softmax_row_sums)(const float* x, size_t rows, size_t n, float* max, double* sum);
    void (*softmax_rows_scaled)(const float* x, size_t rows, size_t n, float scale, float* y);
};

// The constants of the GELU: the doubles nearest to the square roots of 2 and of 2 pi.
inline constexpr double gelu_sqrt_2 = 1.4142135623730951;
inline constexpr double gelu_sqrt_2pi = 2.5066282746310002;

// The table of the instruction set that cpu::active() reports now. Every table is filled once.
const KernelTable& table();
// The table of `isa`, whatever the cap (the checker and the benchmarks run several paths at
// once); call it only for a set that cpu::available() reports.
const KernelTable& table_for(cpu::Isa isa);

// Whether the tables of the vector sets hold the vector erf, exp and expf: only where the process
// runs glibc 2.36 and that library answers with the bits of its builds with fused multiply-adds,
// which it picks on processors with FMA and AVX2 unless told otherwise. Elsewhere every table
// holds the library calls.
bool vector_math_in_use();

// ---- reference functions: the scalar table, and the contract of every other one.

void accumulate_row_reference(float* dst, const float* src, float alpha, size_t n);
void gemm_accumulate_reference(size_t M, size_t K, size_t N, const float* A, size_t a_row,
                               size_t a_col, const float* B, size_t b_row, size_t b_col, float* C,
                               size_t ldc);
void affine_f64_reference(size_t rows, size_t in, size_t out, const float* x, size_t ldx,
                          const float* w, const float* b, float* y, size_t ldy);
void layer_norm_forward_reference(const float* x, size_t rows, size_t n, float eps, const float* w,
                                  const float* b, float* out);
void layer_norm_backward_reference(const float* x, const float* g, const float* w, size_t rows,
                                   size_t n, float eps, float* dx, float* dw);
void sgd_update_reference(float* w, const float* g, size_t n, const SgdConstants& c);
void sgd_momentum_update_reference(float* w, const float* g, float* buf, size_t n,
                                   const SgdConstants& c);
void adam_update_reference(float* w, const float* g, float* m, float* v, size_t n,
                           const AdamConstants& c);
void erf_reference(const double* x, double* y, size_t n);
void exp_reference(const double* x, double* y, size_t n);
void expf_reference(const float* x, float* y, size_t n);
void gelu_reference(const float* z, float* a, float* slope, size_t n);
void softmax_row_sums_reference(const float* x, size_t rows, size_t n, float* max, double* sum);
void softmax_rows_scaled_reference(const float* x, size_t rows, size_t n, float scale, float* y);

// core/kernels/attention_reference.cpp
void scores_f64_reference(size_t rows, size_t inner, size_t cols, const float* a, size_t lda,
                          const float* b, size_t ldb, double scale, bool causal, size_t past,
                          double* s, size_t lds);
void softmax_f64_reference(size_t rows, size_t cols, const double* s, size_t lds, bool causal,
                           size_t past, double* p, float* P, float* gate, size_t ld);
void weighted_sum_fma_reference(size_t rows, size_t n, size_t count, const float* c, size_t c_row,
                                size_t c_col, Band band, size_t past, const float* src,
                                size_t ld_src, float* out, size_t ld_out);
void weighted_sum_rounded_reference(size_t rows, size_t n, size_t count, const double* c,
                                    const float* gate, size_t x_row, size_t x_col, Band band,
                                    size_t past, const float* src, size_t ld_src, float* out,
                                    size_t ld_out);
void softmax_grad_f64_reference(size_t rows, size_t cols, const float* P, const double* dP,
                                size_t ld, bool causal, size_t past, double scale, double* ds);

// ---- helpers built on the table.

// dst[k] = dst[k] + src[r][k] for r ascending, in single precision (src is [rows, n]). A fused
// multiply-add with a factor of 1 rounds once, exactly like the plain addition, so the row
// kernel does the work.
inline void add_rows(float* dst, const float* src, size_t rows, size_t n) {
    const KernelTable& k = table();
    for (size_t r = 0; r < rows; ++r) k.accumulate_row(dst, src + r * n, 1.0f, n);
}

}  // namespace dakro::kernels
