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

constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

void mha_ensure_float32_cpu(const Tensor& x, const std::string& op) {
    if (x.dtype() != DType::Float32) {
        throw std::runtime_error(op + ": only Float32 is currently supported, got " +
                                 dtype_name(x.dtype()));
    }
    if (!x.device().is_cpu()) {
        throw std::runtime_error(op + ": only CPU device is currently supported");
    }
}

// A projection: y[r][m] = float(sum over i ascending of double(x[r][i]) * double(W[i][m]), from
// 0.0, then + double(b[m]) when b is given). x and y are [rows, E], W is [E, E], b is [E] or null.
void mha_project(size_t rows, size_t E, const float* x, const float* w, const float* b, float* y) {
    kernels::table().affine_f64(rows, E, E, x, E, w, b, y, E);
}

const float* bias_data(const Tensor& b, bool has_bias) {
    return has_bias ? b.data_as<float>() : nullptr;
}

// Scores, maximum and exponentials of one head for one query. q holds the head's hd query values;
// key j's values start at k + j * ld. Keys 0 .. visible - 1 are scored: s[j] = scale * (sum over
// ascending u of double(q[u]) * double(k_j[u])); m is the largest of them (a NaN never becomes
// it); every key whose score is finite gets e[j] = exp(s[j] - m). Returns the sum of the e[j] in
// ascending j. A key takes part exactly when j < visible and s[j] is finite.
double attention_weights(const float* q, const float* k, size_t ld, size_t visible, size_t hd,
                         double scale, double* s, double* e) {
    for (size_t j = 0; j < visible; ++j) {
        const float* k_row = k + j * ld;
        double d = 0.0;
        for (size_t u = 0; u < hd; ++u)
            d += static_cast<double>(q[u]) * static_cast<double>(k_row[u]);
        s[j] = scale * d;
    }
    double m = minus_infinity;
    for (size_t j = 0; j < visible; ++j) {
        if (m < s[j]) m = s[j];
    }
    double total = 0.0;
    for (size_t j = 0; j < visible; ++j) {
        if (!std::isfinite(s[j])) continue;
        e[j] = std::exp(s[j] - m);
        total += e[j];
    }
    return total;
}

// Keys query i may see: with the causal exclusion, those up to its own position past + i.
size_t visible_keys(bool causal, size_t past, size_t i, size_t tk) {
    return causal ? std::min(tk, past + i + 1) : tk;
}

// The attention step for every head (ascending) and, within it, every query (ascending): adds
// sum over keys of float(p_j * double(V[j][u])) into ctx[i][u], one single-precision addition per
// key, with p_j = e[j] / total in double. A query whose total is 0 adds nothing. Q and ctx are
// [tq, E], K and V are [tk, E]; query i stands at position past + i.
void mha_attention(const float* Q, const float* K, const float* V, size_t tq, size_t tk, size_t E,
                   size_t H, bool causal, size_t past, float* ctx) {
    const size_t hd = E / H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    // s and e hold one query's scores and weights
    std::vector<double> s(tk), e(tk);
    for (size_t h = 0; h < H; ++h) {
        const size_t c0 = h * hd;
        for (size_t i = 0; i < tq; ++i) {
            const size_t visible = visible_keys(causal, past, i, tk);
            const double total = attention_weights(Q + i * E + c0, K + c0, E, visible, hd, scale,
                                                   s.data(), e.data());
            if (total == 0.0) continue;
            float* ctx_row = ctx + i * E + c0;
            for (size_t j = 0; j < visible; ++j) {
                if (!std::isfinite(s[j])) continue;
                const double p = e[j] / total;
                const float* v_row = V + j * E + c0;
                for (size_t u = 0; u < hd; ++u) {
                    ctx_row[u] = ctx_row[u] + static_cast<float>(p * static_cast<double>(v_row[u]));
                }
            }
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
    const std::string op = "MultiHeadAttention::forward";
    mha_ensure_float32_cpu(x, op);
    if (x.ndim() != 2 && x.ndim() != 3) throw std::runtime_error(op + ": input must be 2D or 3D");
    const size_t E = embed_dim_;
    const size_t last = x.shape()[x.ndim() - 1];
    if (last != E) {
        throw std::runtime_error(op + ": input last dimension must be " + std::to_string(E) +
                                 ", got " + std::to_string(last));
    }
    const size_t T = x.shape()[x.ndim() - 2];
    if (T == 0) throw std::runtime_error(op + ": sequence length must be greater than zero");
    const size_t B = x.ndim() == 3 ? x.shape()[0] : 1;

    Tensor out = Tensor::zeros(x.shape(), DType::Float32, x.device());
    // X_b, Q, K, V and ctx are [T, E] for one batch element
    std::vector<float> q(T * E), k(T * E), v(T * E), ctx(T * E);
    for (size_t b = 0; b < B; ++b) {
        const float* x_b = x.data_as<float>() + b * T * E;
        mha_project(T, E, x_b, q_weight_.data_as<float>(), bias_data(q_bias_, has_bias_), q.data());
        mha_project(T, E, x_b, k_weight_.data_as<float>(), bias_data(k_bias_, has_bias_), k.data());
        mha_project(T, E, x_b, v_weight_.data_as<float>(), bias_data(v_bias_, has_bias_), v.data());
        std::fill(ctx.begin(), ctx.end(), 0.0f);
        mha_attention(q.data(), k.data(), v.data(), T, T, E, num_heads_, causal_, 0, ctx.data());
        mha_project(T, E, ctx.data(), out_weight_.data_as<float>(), bias_data(out_bias_, has_bias_),
                    out.data_as<float>() + b * T * E);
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

    // Q, K, V, ctx, dctx, dQ, dK, dV are [T, E]; P is [H, T, T]; d_qkv is [T, 3E] with
    // d_qkv[t][3m + s] = dQ, dK, dV [t][m]; s, e and dP hold one query's keys
    std::vector<float> q(T * E), k(T * E), v(T * E), ctx(T * E), dctx(T * E);
    std::vector<float> dq(T * E), dk(T * E), dv(T * E), p(H * T * T), d_qkv(want_x ? 3 * T * E : 0);
    std::vector<double> s(T), e(T), dp(T);
    for (size_t b = 0; b < B; ++b) {
        const float* x_b = x.data_as<float>() + b * T * E;
        const float* g_b = G.data_as<float>() + b * T * E;
        mha_project(T, E, x_b, wq, bias_data(q_bias, has_bias), q.data());
        mha_project(T, E, x_b, wk, bias_data(k_bias, has_bias), k.data());
        mha_project(T, E, x_b, wv, bias_data(v_bias, has_bias), v.data());

        // P[h][i][j] = float(e[j] / total) for the keys that take part, 0 elsewhere.
        std::fill(p.begin(), p.end(), 0.0f);
        for (size_t h = 0; h < H; ++h) {
            const size_t c0 = h * hd;
            for (size_t i = 0; i < T; ++i) {
                const size_t visible = visible_keys(causal, 0, i, T);
                const double total = attention_weights(q.data() + i * E + c0, k.data() + c0, E,
                                                       visible, hd, scale, s.data(), e.data());
                if (total == 0.0) continue;
                float* p_row = p.data() + (h * T + i) * T;
                for (size_t j = 0; j < visible; ++j) {
                    if (std::isfinite(s[j])) p_row[j] = static_cast<float>(e[j] / total);
                }
            }
        }

        // ctx[i][u] = fmaf(P[h][i][j], V[j][u], ctx[i][u]) over h, i, j ascending, P nonzero.
        std::fill(ctx.begin(), ctx.end(), 0.0f);
        for (size_t h = 0; h < H; ++h) {
            const size_t c0 = h * hd;
            for (size_t i = 0; i < T; ++i) {
                const float* p_row = p.data() + (h * T + i) * T;
                float* ctx_row = ctx.data() + i * E + c0;
                for (size_t j = 0; j < T; ++j) {
                    if (p_row[j] == 0.0f) continue;
                    const float* v_row = v.data() + j * E + c0;
                    for (size_t u = 0; u < hd; ++u) {
                        ctx_row[u] = std::fma(p_row[j], v_row[u], ctx_row[u]);
                    }
                }
            }
        }

        // Output projection. dWo[k][m] = fmaf(ctx[t][k], G[t][m], dWo[k][m]) and dctx[t][k] =
        // fmaf(Wo[k][m], G[t][m], dctx[t][k]): one chain over t, one over m, both ascending;
        // dbo[m] += G[t][m] over t ascending.
        if (want_wo)
            kernels::table().gemm_accumulate(E, T, E, ctx.data(), 1, E, g_b, E, 1,
                                             d.wo.data_as<float>(), E);
        if (want_bo) kernels::add_rows(d.bo.data_as<float>(), g_b, T, E);
        if (!want_dctx) continue;
        std::fill(dctx.begin(), dctx.end(), 0.0f);
        kernels::table().gemm_accumulate(T, E, E, g_b, E, 1, wo, 1, E, dctx.data(), E);

        // Attention, per head and query ascending: dP[j] = sum over u of double(dctx[i][u]) *
        // double(V[j][u]); dV[j][u] = fmaf(P, dctx[i][u], dV[j][u]); dot = sum over all j of
        // double(P) * dP[j]; ds = scale * ((dP[j] - dot) * double(P)); dQ[i][u] and dK[j][u]
        // each add float(ds * double(K[j][u])) and float(ds * double(Q[i][u])).
        std::fill(dq.begin(), dq.end(), 0.0f);
        std::fill(dk.begin(), dk.end(), 0.0f);
        std::fill(dv.begin(), dv.end(), 0.0f);
        for (size_t h = 0; h < H; ++h) {
            const size_t c0 = h * hd;
            for (size_t i = 0; i < T; ++i) {
                const float* p_row = p.data() + (h * T + i) * T;
                const float* dctx_row = dctx.data() + i * E + c0;
                std::fill(dp.begin(), dp.end(), 0.0);
                for (size_t j = 0; j < T; ++j) {
                    if (p_row[j] == 0.0f) continue;
                    const float* v_row = v.data() + j * E + c0;
                    float* dv_row = dv.data() + j * E + c0;
                    double acc = 0.0;
                    for (size_t u = 0; u < hd; ++u) {
                        acc += static_cast<double>(dctx_row[u]) * static_cast<double>(v_row[u]);
                    }
                    dp[j] = acc;
                    for (size_t u = 0; u < hd; ++u)
                        dv_row[u] = std::fma(p_row[j], dctx_row[u], dv_row[u]);
                }
                double dot = 0.0;
                for (size_t j = 0; j < T; ++j) dot += static_cast<double>(p_row[j]) * dp[j];
                const float* q_row = q.data() + i * E + c0;
                float* dq_row = dq.data() + i * E + c0;
                for (size_t j = 0; j < T; ++j) {
                    if (p_row[j] == 0.0f) continue;
                    const double ds = scale * ((dp[j] - dot) * static_cast<double>(p_row[j]));
                    const float* k_row = k.data() + j * E + c0;
                    float* dk_row = dk.data() + j * E + c0;
                    for (size_t u = 0; u < hd; ++u) {
                        dq_row[u] =
                            dq_row[u] + static_cast<float>(ds * static_cast<double>(k_row[u]));
                        dk_row[u] =
                            dk_row[u] + static_cast<float>(ds * static_cast<double>(q_row[u]));
                    }
                }
            }
        }

        // Input projections. dW_s[k][m] = fmaf(X[t][k], dS[t][m], dW_s[k][m]) over t ascending;
        // db_s[m] += dS[t][m] over t ascending; dX[t][k] takes, for m ascending, the q, then k,
        // then v step fmaf(W_s[k][m], dS[t][m], dX[t][k]).
        if (want_wq)
            kernels::table().gemm_accumulate(E, T, E, x_b, 1, E, dq.data(), E, 1,
                                             d.wq.data_as<float>(), E);
        if (want_wk)
            kernels::table().gemm_accumulate(E, T, E, x_b, 1, E, dk.data(), E, 1,
                                             d.wk.data_as<float>(), E);
        if (want_wv)
            kernels::table().gemm_accumulate(E, T, E, x_b, 1, E, dv.data(), E, 1,
                                             d.wv.data_as<float>(), E);
        if (want_bq) kernels::add_rows(d.bq.data_as<float>(), dq.data(), T, E);
        if (want_bk) kernels::add_rows(d.bk.data_as<float>(), dk.data(), T, E);
        if (want_bv) kernels::add_rows(d.bv.data_as<float>(), dv.data(), T, E);
        if (want_x) {
            for (size_t t = 0; t < T; ++t) {
                for (size_t m = 0; m < E; ++m) {
                    float* slot = d_qkv.data() + t * 3 * E + 3 * m;
                    slot[0] = dq[t * E + m];
                    slot[1] = dk[t * E + m];
                    slot[2] = dv[t * E + m];
                }
            }
            kernels::table().gemm_accumulate(T, 3 * E, E, d_qkv.data(), 3 * E, 1, w_qkv.data(), E,
                                             1, d.x.data_as<float>() + b * T * E, E);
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
