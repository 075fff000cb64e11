#include "nn/multi_head_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "core/kernels/kernel_table.h"
#include "nn/init.h"

namespace dakro {

namespace {

void mha_ensure_float32_cpu(const Tensor& x, const std::string& op) {
    if (x.dtype() != DType::Float32) {
        throw std::runtime_error(op + ": only Float32 is currently supported, got " +
                                 dtype_name(x.dtype()));
    }
    if (!x.device().is_cpu()) {
        throw std::runtime_error(op + ": only CPU device is currently supported");
    }
}

// The input checks of the forward passes, in order: element type, device, rank, width, sequence
// length. Returns the sequence length.
size_t mha_check_input(const Tensor& x, size_t E, const std::string& op) {
    mha_ensure_float32_cpu(x, op);
    if (x.ndim() != 2 && x.ndim() != 3) throw std::runtime_error(op + ": input must be 2D or 3D");
    const size_t last = x.shape()[x.ndim() - 1];
    if (last != E) {
        throw std::runtime_error(op + ": input last dimension must be " + std::to_string(E) +
                                 ", got " + std::to_string(last));
    }
    const size_t T = x.shape()[x.ndim() - 2];
    if (T == 0) throw std::runtime_error(op + ": sequence length must be greater than zero");
    return T;
}

// A projection: y[r][m] = float(sum over i ascending of double(x[r][i]) * double(W[i][m]), from
// 0.0, then + double(b[m]) when b is given). x and y are [rows, E], W is [E, E], b is [E] or null.
void mha_project(size_t rows, size_t E, const float* x, const float* w, const float* b, float* y) {
    kernels::table().affine_f64(rows, E, E, x, E, w, b, y, E);
}

const float* bias_data(const Tensor& b, bool has_bias) {
    return has_bias ? b.data_as<float>() : nullptr;
}

// Scratch whose every element is written before it is read.
template <class T>
std::unique_ptr<T[]> uninitialised(size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

// Batch elements are taken in groups of about group_rows rows (at least one element): the
// projections and the weight-gradient products run over a whole group at once, while the
// buffers stay bounded whatever the batch. Every chain over rows continues from one group to
// the next in row order.
constexpr size_t group_rows = 2048;

size_t batch_group(size_t B, size_t T) {
    const size_t g = group_rows / T;
    return g == 0 ? 1 : std::min(B, g);
}

// The terms of a query row (its keys) and of a key row (the queries that see it).
kernels::Band key_band(bool causal) { return causal ? kernels::Band::UpToRow : kernels::Band::All; }
kernels::Band query_band(bool causal) {
    return causal ? kernels::Band::FromRow : kernels::Band::All;
}

// Query rows i0 .. i0 + rows - 1 of a block see the keys c < block_keys(...): those of its last
// row under the causal exclusion. The kernels then pack and read no key that the block cannot see.
size_t block_keys(bool causal, size_t past, size_t i0, size_t rows, size_t tk) {
    return causal ? std::min(tk, past + i0 + rows) : tk;
}

// The scores of query rows i0 .. i0 + rows - 1 of the head whose columns start at c0, and their
// softmax over the first `cols` keys of each row: p gets the probabilities in double, P (when
// given) them rounded and gate (when given) the keys that take part, each the block's [rows,
// cols] with row stride ld. Q is [tq, E] and K at least [cols, E]; query i stands at position
// past + i.
void block_softmax(const kernels::KernelTable& kt, const float* Q, const float* K, size_t E,
                   size_t hd, size_t c0, size_t i0, size_t rows, size_t cols, bool causal,
                   size_t past, double* p, float* P, float* gate, size_t ld) {
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    const size_t seen = block_keys(causal, past, i0, rows, cols);
    kt.scores_f64(rows, hd, seen, Q + i0 * E + c0, E, K + c0, E, scale, causal, past + i0, p, ld);
    kt.softmax_f64(rows, cols, p, ld, causal, past + i0, p, P, gate, ld);
}

// The attention step for every head and every query: the scores s[j] = scale * (sum over the
// head's columns u ascending of double(Q[i][u]) * double(K[j][u])) of the keys j that query i
// sees, their maximum m (a NaN never becomes it), and for every finite score e[j] = exp(s[j] - m)
// and total = the sum of the e[j] in ascending j; then ctx[i][u] += float(p_j * double(V[j][u])),
// one single-precision addition per key in ascending j, with p_j = e[j] / total in double. A
// query whose total is 0 adds nothing. Q and ctx are [tq, E], K and V are [tk, E]; query i
// stands at position past + i.
//
// The queries go in blocks of mha_query_block rows and, within a block, the heads in turn: every
// sum belongs to one row and one head, so the order of blocks and heads changes no bit, while the
// scratch holds one block's rows of keys, never tq x tk.
void mha_attention(const float* Q, const float* K, const float* V, size_t tq, size_t tk, size_t E,
                   size_t H, bool causal, size_t past, float* ctx) {
    const kernels::KernelTable& kt = kernels::table();
    const size_t hd = E / H;
    const size_t block = std::min(tq, mha_query_block);
    // p holds one block's scores for one head, then their probabilities, and gate the keys that
    // take part; both are [rows, cols] with row stride cols
    const auto p = uninitialised<double>(block * tk);
    const auto gate = uninitialised<float>(block * tk);
    for (size_t i0 = 0; i0 < tq; i0 += block) {
        const size_t rows = std::min(block, tq - i0);
        const size_t cols = block_keys(causal, past, i0, rows, tk);
        for (size_t h = 0; h < H; ++h) {
            const size_t c0 = h * hd;
            block_softmax(kt, Q, K, E, hd, c0, i0, rows, cols, causal, past, p.get(), nullptr,
                          gate.get(), cols);
            kt.weighted_sum_rounded(rows, hd, cols, p.get(), gate.get(), cols, 1, key_band(causal),
                                    past + i0, V + c0, E, ctx + i0 * E + c0, E);
        }
    }
}

std::shared_ptr<AutogradNode> make_mha_node(const Tensor& x, const Tensor& q_weight,
                                            const Tensor& k_weight, const Tensor& v_weight,
                                            const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias,
                                            const Tensor& out_bias, size_t num_heads, bool has_bias,
                                            bool causal);

}  // namespace

MultiHeadAttention::MultiHeadAttention(size_t embed_dim, size_t num_heads, bool has_bias,
                                       bool causal)
    : embed_dim_(embed_dim), num_heads_(num_heads), has_bias_(has_bias), causal_(causal) {
    if (embed_dim == 0) {
        throw std::invalid_argument("MultiHeadAttention: embed_dim must be greater than zero");
    }
    if (num_heads == 0) {
        throw std::invalid_argument("MultiHeadAttention: num_heads must be greater than zero");
    }
    if (embed_dim % num_heads != 0) {
        throw std::invalid_argument("MultiHeadAttention: embed_dim must be divisible by num_heads");
    }
    head_dim_ = embed_dim / num_heads;
    for (Tensor* w : {&q_weight_, &k_weight_, &v_weight_, &out_weight_}) {
        *w = Tensor::empty({embed_dim, embed_dim}, DType::Float32, Device::cpu());
    }
    if (has_bias) {
        for (Tensor* b : {&q_bias_, &k_bias_, &v_bias_, &out_bias_}) {
            *b = Tensor::zeros({embed_dim}, DType::Float32, Device::cpu());
        }
    }
    for (Tensor* w : {&q_weight_, &k_weight_, &v_weight_, &out_weight_}) w->requires_grad_(true);
    if (has_bias) {
        for (Tensor* b : {&q_bias_, &k_bias_, &v_bias_, &out_bias_}) b->requires_grad_(true);
    }
    reset_parameters();
}

void MultiHeadAttention::reset_parameters() {
    const float bound = std::sqrt(6.0f / static_cast<float>(2 * embed_dim_));
    std::mt19937 gen(attention_seed);
    for (Tensor* w : {&q_weight_, &k_weight_, &v_weight_, &out_weight_}) {
        uniform_fill(gen, w->data_as<float>(), w->numel(), bound);
    }
    if (has_bias_) {
        for (Tensor* b : {&q_bias_, &k_bias_, &v_bias_, &out_bias_}) {
            std::fill_n(b->data_as<float>(), b->numel(), 0.0f);
        }
    }
}

Tensor MultiHeadAttention::forward(const Tensor& x) const {
    const size_t E = embed_dim_;
    const size_t T = mha_check_input(x, E, "MultiHeadAttention::forward");
    const size_t B = x.ndim() == 3 ? x.shape()[0] : 1;

    Tensor out = Tensor::zeros(x.shape(), DType::Float32, x.device());
    // Q, K, V and ctx are [group * T, E]: the rows of a group of batch elements, projected
    // together
    const size_t group = batch_group(B, T);
    const auto q = uninitialised<float>(group * T * E), k = uninitialised<float>(group * T * E);
    const auto v = uninitialised<float>(group * T * E);
    const auto ctx = uninitialised<float>(group * T * E);
    for (size_t b0 = 0; b0 < B; b0 += group) {
        const size_t rows = std::min(group, B - b0) * T;
        const float* xs = x.data_as<float>() + b0 * T * E;
        mha_project(rows, E, xs, q_weight_.data_as<float>(), bias_data(q_bias_, has_bias_),
                    q.get());
        mha_project(rows, E, xs, k_weight_.data_as<float>(), bias_data(k_bias_, has_bias_),
                    k.get());
        mha_project(rows, E, xs, v_weight_.data_as<float>(), bias_data(v_bias_, has_bias_),
                    v.get());
        std::fill_n(ctx.get(), rows * E, 0.0f);
        for (size_t at = 0; at < rows * E; at += T * E) {
            mha_attention(q.get() + at, k.get() + at, v.get() + at, T, T, E, num_heads_, causal_, 0,
                          ctx.get() + at);
        }
        mha_project(rows, E, ctx.get(), out_weight_.data_as<float>(),
                    bias_data(out_bias_, has_bias_), out.data_as<float>() + b0 * T * E);
    }

    const bool bias_grad = has_bias_ && (q_bias_.requires_grad() || k_bias_.requires_grad() ||
                                         v_bias_.requires_grad() || out_bias_.requires_grad());
    if (x.requires_grad() || q_weight_.requires_grad() || k_weight_.requires_grad() ||
        v_weight_.requires_grad() || out_weight_.requires_grad() || bias_grad) {
        out.set_grad_fn(make_mha_node(x, q_weight_, k_weight_, v_weight_, out_weight_, q_bias_,
                                      k_bias_, v_bias_, out_bias_, num_heads_, has_bias_, causal_));
    }
    return out;
}

Tensor MultiHeadAttention::forward_cached(const Tensor& x, KVCache& cache) const {
    const std::string op = "MultiHeadAttention::forward_cached";
    const size_t E = embed_dim_;
    const size_t T = mha_check_input(x, E, op);
    const size_t B = x.ndim() == 3 ? x.shape()[0] : 1;
    if (cache.initialized() && x.ndim() != cache.key().ndim()) {
        throw std::runtime_error(op + ": input rank does not match KV cache rank");
    }
    if (cache.initialized() && B != cache.batch_size()) {
        throw std::runtime_error(op + ": input batch size does not match KV cache");
    }
    const size_t past = cache.initialized() ? cache.sequence_length() : 0;

    // K and V have x's shape; every batch element's new keys and values go in with one append.
    // The projections take the rows of every batch element at once.
    const size_t rows = B * T;
    const float* xs = x.data_as<float>();
    Tensor k = Tensor::zeros(x.shape(), DType::Float32, x.device());
    Tensor v = Tensor::zeros(x.shape(), DType::Float32, x.device());
    mha_project(rows, E, xs, k_weight_.data_as<float>(), bias_data(k_bias_, has_bias_),
                k.data_as<float>());
    mha_project(rows, E, xs, v_weight_.data_as<float>(), bias_data(v_bias_, has_bias_),
                v.data_as<float>());
    cache.append(k, v);

    // Batch element b of the cache is its L = past + T rows [L, E], in place; q and ctx are
    // [B * T, E].
    const size_t L = cache.sequence_length();
    Tensor out = Tensor::zeros(x.shape(), DType::Float32, x.device());
    const auto q = uninitialised<float>(rows * E);
    std::vector<float> ctx(rows * E, 0.0f);
    mha_project(rows, E, xs, q_weight_.data_as<float>(), bias_data(q_bias_, has_bias_), q.get());
    for (size_t b = 0; b < B; ++b) {
        mha_attention(q.get() + b * T * E, cache.key().data_as<float>() + b * L * E,
                      cache.value().data_as<float>() + b * L * E, T, L, E, num_heads_, causal_,
                      past, ctx.data() + b * T * E);
    }
    mha_project(rows, E, ctx.data(), out_weight_.data_as<float>(), bias_data(out_bias_, has_bias_),
                out.data_as<float>());
    return out;
}

namespace {

// Gradient buffers of the node's inputs; a buffer exists only for an input that requires
// gradients (the biases only with has_bias).
struct MhaGrads {
    Tensor x, wq, wk, wv, wo, bq, bk, bv, bo;
};

Tensor grad_buffer(const Tensor& t, bool wanted) {
    return wanted ? Tensor::zeros(t.shape(), DType::Float32, t.device()) : Tensor();
}

// Recomputes Q, K, V, the single-precision probabilities and the context of every batch element,
// then takes the output projection, the attention and the input projections back, each sum in the
// order stated at its loop. Every buffer collects the contributions of all batch elements.
void mha_backward(const Tensor& G, const Tensor& x, const Tensor& q_weight, const Tensor& k_weight,
                  const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias,
                  const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                  size_t num_heads, bool has_bias, bool causal) {
    if (G.dtype() != DType::Float32) {
        throw std::runtime_error("MultiHeadAttention backward: gradient must be Float32");
    }
    if (G.shape() != x.shape()) {
        throw std::runtime_error("MultiHeadAttention backward: gradient shape mismatch");
    }
    const size_t E = x.shape()[x.ndim() - 1];
    const size_t T = x.shape()[x.ndim() - 2];
    const size_t B = x.ndim() == 3 ? x.shape()[0] : 1;
    const size_t H = num_heads, hd = E / H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));

    const bool want_x = x.requires_grad();
    const bool want_wq = q_weight.requires_grad(), want_wk = k_weight.requires_grad();
    const bool want_wv = v_weight.requires_grad(), want_wo = out_weight.requires_grad();
    const bool want_bq = has_bias && q_bias.requires_grad();
    const bool want_bk = has_bias && k_bias.requires_grad();
    const bool want_bv = has_bias && v_bias.requires_grad();
    const bool want_bo = has_bias && out_bias.requires_grad();
    // Every gradient below the output projection starts from dctx.
    const bool want_dctx = want_x || want_wq || want_wk || want_wv || want_bq || want_bk || want_bv;

    MhaGrads d;
    d.x = grad_buffer(x, want_x);
    d.wq = grad_buffer(q_weight, want_wq);
    d.wk = grad_buffer(k_weight, want_wk);
    d.wv = grad_buffer(v_weight, want_wv);
    d.wo = grad_buffer(out_weight, want_wo);
    d.bq = grad_buffer(q_bias, want_bq);
    d.bk = grad_buffer(k_bias, want_bk);
    d.bv = grad_buffer(v_bias, want_bv);
    d.bo = grad_buffer(out_bias, want_bo);

    const float* wq = q_weight.data_as<float>();
    const float* wk = k_weight.data_as<float>();
    const float* wv = v_weight.data_as<float>();
    const float* wo = out_weight.data_as<float>();
    // w_qkv[(3m + s) * E + k] = W_s[k][m] for s = q, k, v: the input gradient's chain over m
    // takes the q, k and v steps of each m in turn, which one product over 3E steps reproduces.
    std::vector<float> w_qkv;
    if (want_x) {
        w_qkv.resize(3 * E * E);
        for (size_t m = 0; m < E; ++m) {
            for (size_t k = 0; k < E; ++k) {
                w_qkv[(3 * m) * E + k] = wq[k * E + m];
                w_qkv[(3 * m + 1) * E + k] = wk[k * E + m];
                w_qkv[(3 * m + 2) * E + k] = wv[k * E + m];
            }
        }
    }

    const kernels::KernelTable& kt = kernels::table();
    // Q, K, V, ctx, dctx, dQ, dK and dV are [group * T, E], the rows of a group of batch elements
    // one after the other; P is [H, T, T] for one batch element; p holds the scores, then dP and
    // ds, of one block of queries of one head, [block, T]; d_qkv is [group * T, 3E] with
    // d_qkv[t][3m + s] = dQ, dK, dV [t][m]
    const size_t group = batch_group(B, T), group_size = group * T * E;
    const size_t block = std::min(T, mha_query_block);
    const auto q = uninitialised<float>(group_size), k = uninitialised<float>(group_size);
    const auto v = uninitialised<float>(group_size);
    const auto ctx = uninitialised<float>(want_wo ? group_size : 0);
    const auto dctx = uninitialised<float>(want_dctx ? group_size : 0);
    const auto dq = uninitialised<float>(want_dctx ? group_size : 0);
    const auto dk = uninitialised<float>(want_dctx ? group_size : 0);
    const auto dv = uninitialised<float>(want_dctx ? group_size : 0);
    const auto P = uninitialised<float>(H * T * T);
    const auto p = uninitialised<double>(block * T);
    const auto d_qkv = uninitialised<float>(want_x ? 3 * group_size : 0);

    for (size_t b0 = 0; b0 < B; b0 += group) {
        const size_t rows = std::min(group, B - b0) * T;
        const float* xs = x.data_as<float>() + b0 * T * E;
        const float* gs = G.data_as<float>() + b0 * T * E;
        mha_project(rows, E, xs, wq, bias_data(q_bias, has_bias), q.get());
        mha_project(rows, E, xs, wk, bias_data(k_bias, has_bias), k.get());
        mha_project(rows, E, xs, wv, bias_data(v_bias, has_bias), v.get());
        if (want_wo) std::fill_n(ctx.get(), rows * E, 0.0f);
        if (want_dctx) {
            for (float* buffer : {dctx.get(), dq.get(), dk.get(), dv.get()}) {
                std::fill_n(buffer, rows * E, 0.0f);
            }
        }

        // dctx[t][k] = fmaf(Wo[k][m], G[t][m], dctx[t][k]) over m ascending.
        if (want_dctx) kt.gemm_accumulate(rows, E, E, gs, E, 1, wo, 1, E, dctx.get(), E);

        for (size_t at = 0; at < rows * E; at += T * E) {
            const float *q_b = q.get() + at, *k_b = k.get() + at, *v_b = v.get() + at;
            // P[h][i][j] = float(e[j] / total) for the keys that take part, 0 elsewhere.
            for (size_t h = 0; h < H; ++h) {
                float* P_h = P.get() + h * T * T;
                for (size_t i0 = 0; i0 < T; i0 += block) {
                    block_softmax(kt, q_b, k_b, E, hd, h * hd, i0, std::min(block, T - i0), T,
                                  causal, 0, p.get(), P_h + i0 * T, nullptr, T);
                }
            }
            // ctx[i][u] = fmaf(P[h][i][j], V[j][u], ctx[i][u]) over j ascending, P nonzero.
            if (want_wo) {
                for (size_t h = 0; h < H; ++h) {
                    const size_t c0 = h * hd;
                    kt.weighted_sum_fma(T, hd, T, P.get() + h * T * T, T, 1, key_band(causal), 0,
                                        v_b + c0, E, ctx.get() + at + c0, E);
                }
            }
            if (!want_dctx) continue;

            // Per head and query: dP[j] = sum over u ascending of double(dctx[i][u]) *
            // double(V[j][u]); dV[j][u] = fmaf(P, dctx[i][u], dV[j][u]) over i ascending; dot =
            // sum over j of double(P) * dP[j]; ds = scale * ((dP[j] - dot) * double(P)); dQ[i][u]
            // adds float(ds * double(K[j][u])) over j ascending and dK[j][u] float(ds *
            // double(Q[i][u])) over i ascending. Keys with P = 0 take no part. The queries go in
            // blocks, in ascending order: the chains of dV and dK over i run on from one block
            // to the next, and those of a block's queries over j are whole within it. Under the
            // causal exclusion only the keys up to the block's last query see it.
            const float* dctx_b = dctx.get() + at;
            for (size_t h = 0; h < H; ++h) {
                const size_t c0 = h * hd;
                for (size_t i0 = 0; i0 < T; i0 += block) {
                    const size_t queries = std::min(block, T - i0);
                    const size_t keys = block_keys(causal, 0, i0, queries, T);
                    const float* P_i = P.get() + h * T * T + i0 * T;
                    const float* dctx_i = dctx_b + i0 * E + c0;
                    kt.scores_f64(queries, hd, keys, dctx_i, E, v_b + c0, E, 1.0, causal, i0,
                                  p.get(), T);
                    kt.weighted_sum_fma(keys, hd, queries, P_i, 1, T, query_band(causal), i0,
                                        dctx_i, E, dv.get() + at + c0, E);
                    kt.softmax_grad_f64(queries, keys, P_i, p.get(), T, causal, i0, scale, p.get());
                    kt.weighted_sum_rounded(queries, hd, keys, p.get(), P_i, T, 1, key_band(causal),
                                            i0, k_b + c0, E, dq.get() + at + i0 * E + c0, E);
                    kt.weighted_sum_rounded(keys, hd, queries, p.get(), P_i, 1, T,
                                            query_band(causal), i0, q_b + i0 * E + c0, E,
                                            dk.get() + at + c0, E);
                }
            }
        }

        // Output projection: dWo[k][m] = fmaf(ctx[t][k], G[t][m], dWo[k][m]) and dbo[m] +=
        // G[t][m], both over the rows t of every batch element ascending.
        if (want_wo) {
            kt.gemm_accumulate(E, rows, E, ctx.get(), 1, E, gs, E, 1, d.wo.data_as<float>(), E);
        }
        if (want_bo) kernels::add_rows(d.bo.data_as<float>(), gs, rows, E);

        // Input projections. dW_s[k][m] = fmaf(X[t][k], dS[t][m], dW_s[k][m]) and db_s[m] +=
        // dS[t][m] over the rows t ascending; dX[t][k] takes, for m ascending, the q, then k,
        // then v step fmaf(W_s[k][m], dS[t][m], dX[t][k]).
        if (want_wq) {
            kt.gemm_accumulate(E, rows, E, xs, 1, E, dq.get(), E, 1, d.wq.data_as<float>(), E);
        }
        if (want_wk) {
            kt.gemm_accumulate(E, rows, E, xs, 1, E, dk.get(), E, 1, d.wk.data_as<float>(), E);
        }
        if (want_wv) {
            kt.gemm_accumulate(E, rows, E, xs, 1, E, dv.get(), E, 1, d.wv.data_as<float>(), E);
        }
        if (want_bq) kernels::add_rows(d.bq.data_as<float>(), dq.get(), rows, E);
        if (want_bk) kernels::add_rows(d.bk.data_as<float>(), dk.get(), rows, E);
        if (want_bv) kernels::add_rows(d.bv.data_as<float>(), dv.get(), rows, E);
        if (want_x) {
            for (size_t t = 0; t < rows; ++t) {
                float* slot = d_qkv.get() + t * 3 * E;
                for (size_t m = 0; m < E; ++m) {
                    slot[3 * m] = dq[t * E + m];
                    slot[3 * m + 1] = dk[t * E + m];
                    slot[3 * m + 2] = dv[t * E + m];
                }
            }
            kt.gemm_accumulate(rows, 3 * E, E, d_qkv.get(), 3 * E, 1, w_qkv.data(), E, 1,
                               d.x.data_as<float>() + b0 * T * E, E);
        }
    }

    if (want_x) propagate_grad(x, d.x);
    if (want_wq) propagate_grad(q_weight, d.wq);
    if (want_wk) propagate_grad(k_weight, d.wk);
    if (want_wv) propagate_grad(v_weight, d.wv);
    if (want_wo) propagate_grad(out_weight, d.wo);
    if (want_bq) propagate_grad(q_bias, d.bq);
    if (want_bk) propagate_grad(k_bias, d.bk);
    if (want_bv) propagate_grad(v_bias, d.bv);
    if (want_bo) propagate_grad(out_bias, d.bo);
}

std::shared_ptr<AutogradNode> make_mha_node(const Tensor& x, const Tensor& q_weight,
                                            const Tensor& k_weight, const Tensor& v_weight,
                                            const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias,
                                            const Tensor& out_bias, size_t num_heads, bool has_bias,
                                            bool causal) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {x, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias};
    node->backward = [x, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias,
                      num_heads, has_bias, causal](const Tensor& G) {
        mha_backward(G, x, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias,
                     out_bias, num_heads, has_bias, causal);
    };
    return node;
}

}  // namespace

}  // namespace dakro
