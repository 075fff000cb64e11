/*
 * Checks MultiHeadAttention: constructor and forward argument order, seeded initialization and
 * reset, the empty batch, the autograd node's nine inputs, and causal exclusion.
 * AttentionReference recomputes forward and backward in plain loops with fixed precision and
 * summation order, and is compared bit for bit on every ISA path, including sequence lengths
 * around each query block edge. Other tests use identity projections with values of 2^30 so that
 * any change in a double sum's order shows up, and check a NaN input row and central differences
 * of a pure double loss. Weights are [E, E] row-major, w[i * E + m], and head h owns columns h *
 * hd to (h + 1) * hd - 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/autograd.h"
#include "nn/multi_head_attention.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// Marks excluded keys in the score vectors and seeds the running maximum.
constexpr double inf = std::numeric_limits<double>::infinity();

// The attention block written out plainly, loop for loop: double projections, scores and softmax
// forward; the backward with single-precision probabilities and each sum in its stated order.
struct AttentionReference {
    // Batch, sequence length, embedding width and head count; with the flags and inputs below they
    // are set by reference_of before run.
    size_t B, T, E, H;
    bool has_bias, causal;
    std::vector<float> x, wq, wk, wv, wo, bq, bk, bv, bo;  // inputs
    // Outputs of run; each gradient sums the contributions of every batch element.
    std::vector<float> y, dx, dwq, dwk, dwv, dwo, dbq, dbk, dbv, dbo;

    // One batch element's T rows times w, accumulated in double in ascending i; the bias is added
    // in double, and each output is rounded once to float. b is read only when has_bias.
    std::vector<float> project(const float* xs, const std::vector<float>& w,
                               const std::vector<float>& b) const {
        std::vector<float> out(T * E);
        for (size_t r = 0; r < T; ++r) {
            for (size_t m = 0; m < E; ++m) {
                double acc = 0.0;
                for (size_t i = 0; i < E; ++i) acc += double(xs[r * E + i]) * double(w[i * E + m]);
                if (has_bias) acc += double(b[m]);
                out[r * E + m] = static_cast<float>(acc);
            }
        }
        return out;
    }

    // Scores of keys 0 .. T-1 for head h and query i (-inf where excluded), their maximum over
    // the scored keys, and e[j] (NaN marks a key that takes no part); returns total.
    double weights(const std::vector<float>& q, const std::vector<float>& k, size_t h, size_t i,
                   std::vector<double>& e) const {
        const size_t hd = E / H;
        const double scale = 1.0 / std::sqrt(double(hd));
        // Keys never scored keep -inf.
        std::vector<double> s(T, -inf);
        std::vector<bool> scored(T, false);
        for (size_t j = 0; j < T; ++j) {
            // Under causal exclusion, query i sees only keys 0 .. i.
            if (causal && j > i) continue;
            double d = 0.0;
            // Dot product over head h's column slice only.
            for (size_t u = h * hd; u < (h + 1) * hd; ++u)
                d += double(q[i * E + u]) * double(k[j * E + u]);
            s[j] = scale * d;
            scored[j] = true;
        }
        double m = -inf;
        for (size_t j = 0; j < T; ++j) {
            // A NaN score fails m < s[j], so it never becomes the maximum; with no finite score, m
            // stays -inf.
            if (scored[j] && m < s[j]) m = s[j];
        }
        double total = 0.0;
        e.assign(T, std::nan(""));
        for (size_t j = 0; j < T; ++j) {
            // Skips -inf excluded keys and NaN or infinite scores, so such keys get no weight. A
            // total of 0 means the query had no finite score.
            if (!std::isfinite(s[j])) continue;
            e[j] = std::exp(s[j] - m);
            total += e[j];
        }
        return total;
    }

    // G is the upstream gradient of shape B * T * E. Every output is reassigned at the start, so
    // repeated calls do not accumulate.
    void run(const std::vector<float>& G) {
        const size_t hd = E / H;
        const double scale = 1.0 / std::sqrt(double(hd));
        y.assign(B * T * E, 0.0f);
        dx.assign(B * T * E, 0.0f);
        for (auto* v : {&dwq, &dwk, &dwv, &dwo}) v->assign(E * E, 0.0f);
        for (auto* v : {&dbq, &dbk, &dbv, &dbo}) v->assign(E, 0.0f);
        for (size_t b = 0; b < B; ++b) {
            const float* xb = x.data() + b * T * E;
            const auto q = project(xb, wq, bq), k = project(xb, wk, bk), v = project(xb, wv, bv);
            // forward
            std::vector<float> ctx(T * E, 0.0f);
            // Single-precision probabilities indexed [h][i][j]; excluded keys and skipped queries
            // stay 0.
            std::vector<float> P(H * T * T, 0.0f);
            std::vector<double> e;
            for (size_t h = 0; h < H; ++h) {
                for (size_t i = 0; i < T; ++i) {
                    const double total = weights(q, k, h, i, e);
                    // A query with no finite score, such as a NaN row, contributes nothing: its
                    // context and probabilities remain 0.
                    if (total == 0.0) continue;
                    for (size_t j = 0; j < T; ++j) {
                        if (std::isnan(e[j])) continue;
                        const double p = e[j] / total;
                        P[(h * T + i) * T + j] = static_cast<float>(p);
                        for (size_t u = h * hd; u < (h + 1) * hd; ++u) {
                            // Each product is formed in double and rounded to float before it is
                            // added, so the context accumulates in float over ascending j.
                            ctx[i * E + u] += static_cast<float>(p * double(v[j * E + u]));
                        }
                    }
                }
            }
            const auto out = project(ctx.data(), wo, bo);
            std::copy(out.begin(), out.end(), y.begin() + b * T * E);

            // backward: the context again, from the single-precision probabilities
            std::vector<float> c2(T * E, 0.0f);
            for (size_t h = 0; h < H; ++h)
                for (size_t i = 0; i < T; ++i)
                    for (size_t j = 0; j < T; ++j) {
                        const float p = P[(h * T + i) * T + j];
                        // A zero probability, whether excluded or underflowed, contributes nothing
                        // to the context or to any gradient below.
                        if (p == 0.0f) continue;
                        for (size_t u = h * hd; u < (h + 1) * hd; ++u)
                            c2[i * E + u] = std::fma(p, v[j * E + u], c2[i * E + u]);
                    }
            std::vector<float> dctx(T * E, 0.0f);
            // dbo sums G over t; dwo = c2^T G and dctx = G wo^T, each as fma chains with t
            // outermost and then m ascending.
            for (size_t t = 0; t < T; ++t)
                for (size_t m = 0; m < E; ++m) {
                    const float g = G[(b * T + t) * E + m];
                    dbo[m] += g;
                    for (size_t kk = 0; kk < E; ++kk) {
                        dwo[kk * E + m] = std::fma(c2[t * E + kk], g, dwo[kk * E + m]);
                        dctx[t * E + kk] = std::fma(wo[kk * E + m], g, dctx[t * E + kk]);
                    }
                }
            std::vector<float> dq(T * E, 0.0f), dk(T * E, 0.0f), dv(T * E, 0.0f);
            for (size_t h = 0; h < H; ++h)
                for (size_t i = 0; i < T; ++i) {
                    // dP[j] = dctx_i . v_j in double over the head slice; dv accumulates p *
                    // dctx_i by fma in the same loop.
                    std::vector<double> dP(T, 0.0);
                    for (size_t j = 0; j < T; ++j) {
                        const float p = P[(h * T + i) * T + j];
                        if (p == 0.0f) continue;
                        double acc = 0.0;
                        for (size_t u = h * hd; u < (h + 1) * hd; ++u) {
                            acc += double(dctx[i * E + u]) * double(v[j * E + u]);
                            dv[j * E + u] = std::fma(p, dctx[i * E + u], dv[j * E + u]);
                        }
                        dP[j] = acc;
                    }
                    // dot = sum_j p_j dP_j, and then ds_j = scale * p_j * (dP_j - dot) is the
                    // softmax backward through the score scaling.
                    double dot = 0.0;
                    for (size_t j = 0; j < T; ++j) dot += double(P[(h * T + i) * T + j]) * dP[j];
                    for (size_t j = 0; j < T; ++j) {
                        const float p = P[(h * T + i) * T + j];
                        if (p == 0.0f) continue;
                        const double ds = scale * ((dP[j] - dot) * double(p));
                        for (size_t u = h * hd; u < (h + 1) * hd; ++u) {
                            // dq and dk accumulate in float, each term rounded from double first.
                            dq[i * E + u] += static_cast<float>(ds * double(k[j * E + u]));
                            dk[j * E + u] += static_cast<float>(ds * double(q[i * E + u]));
                        }
                    }
                }
            // Backward through the q, k and v projections: bias gradients sum over t, weight
            // gradients are x^T times dq, dk or dv, and dx gets W^T times each of them.
            for (size_t t = 0; t < T; ++t)
                for (size_t m = 0; m < E; ++m) {
                    const float gq = dq[t * E + m], gk = dk[t * E + m], gv = dv[t * E + m];
                    dbq[m] += gq;
                    dbk[m] += gk;
                    dbv[m] += gv;
                    for (size_t kk = 0; kk < E; ++kk) {
                        const float xv = xb[t * E + kk];
                        dwq[kk * E + m] = std::fma(xv, gq, dwq[kk * E + m]);
                        dwk[kk * E + m] = std::fma(xv, gk, dwk[kk * E + m]);
                        dwv[kk * E + m] = std::fma(xv, gv, dwv[kk * E + m]);
                        float& d = dx[(b * T + t) * E + kk];
                        // For every element, dx adds the q term, then k, then v, in nested fmas.
                        d = std::fma(wv[kk * E + m], gv,
                                     std::fma(wk[kk * E + m], gk, std::fma(wq[kk * E + m], gq, d)));
                    }
                }
        }
    }
};

struct AttentionCase {
    Shape input;
    size_t heads;
    bool has_bias, causal;
};

void PrintTo(const AttentionCase& c, std::ostream* os) {
    *os << c.input.to_string() << " heads " << c.heads << (c.has_bias ? " bias" : "")
        << (c.causal ? " causal" : "");
}

// Reads the module's parameters and runs the reference on x and G.
AttentionReference reference_of(const MultiHeadAttention& mha, const Tensor& x, const Tensor& G) {
    const size_t E = mha.embed_dim();
    AttentionReference ref;
    ref.B = x.ndim() == 3 ? x.shape()[0] : 1;
    ref.T = x.shape()[x.ndim() - 2];
    ref.E = E;
    ref.H = mha.num_heads();
    ref.has_bias = mha.has_bias();
    ref.causal = mha.is_causal();
    ref.x = values(x);
    ref.wq = values(mha.q_weight());
    ref.wk = values(mha.k_weight());
    ref.wv = values(mha.v_weight());
    ref.wo = values(mha.out_weight());
    if (mha.has_bias()) {
        ref.bq = values(mha.q_bias());
        ref.bk = values(mha.k_bias());
        ref.bv = values(mha.v_bias());
        ref.bo = values(mha.out_bias());
    }
    ref.run(values(G));
    return ref;
}

// Overwrites every element with seeded values of the given scale.
void set_values(Tensor& t, uint32_t seed, float scale) {
    const std::vector<float> v = random_values(t.numel(), seed, scale);
    std::copy(v.begin(), v.end(), t.data_as<float>());
}

TEST(MultiHeadAttention, ConstructorChecksInOrder) {
    // With both sizes 0, the embed_dim message wins, so embed_dim is checked first.
    expect_error<std::invalid_argument>([] { MultiHeadAttention(0, 0, true, true); },
                                        "MultiHeadAttention: embed_dim must be greater than zero");
    expect_error<std::invalid_argument>([] { MultiHeadAttention(8, 0, true, true); },
                                        "MultiHeadAttention: num_heads must be greater than zero");
    // 6 is not divisible by 4 heads.
    expect_error<std::invalid_argument>(
        [] { MultiHeadAttention(6, 4, true, true); },
        "MultiHeadAttention: embed_dim must be divisible by num_heads");
}

TEST(MultiHeadAttention, WeightsContinueOneGeneratorAndBiasesStartAtZero) {
    const size_t E = 6;
    // The two modules differ only in the causal flag, which leaves their weights unaffected.
    MultiHeadAttention a(E, 3, true, true), b(E, 3, true, false);
    EXPECT_EQ(a.head_dim(), 2u);
    // 4 * E * E = 144 consecutive draws; q, k, v and out take 36 each, in that order. The scale
    // sqrt(0.5) equals sqrt(6 / (E + E)) for E = 6.
    const std::vector<float> draws = reference_draws(0x4D484153, 4 * E * E, std::sqrt(0.5f));
    const Tensor* weights[] = {&a.q_weight(), &a.k_weight(), &a.v_weight(), &a.out_weight()};
    for (size_t w = 0; w < 4; ++w) {
        EXPECT_EQ(weights[w]->shape(), Shape({E, E}));
        EXPECT_TRUE(weights[w]->requires_grad());
        expect_bits_equal(values(*weights[w]),
                          {draws.begin() + w * E * E, draws.begin() + (w + 1) * E * E}, "weight");
    }
    // A second construction gives the same weights, so the sequence restarts with each module.
    expect_bits_equal(values(b.out_weight()), values(a.out_weight()), "second module");
    for (const Tensor* bias : {&a.q_bias(), &a.k_bias(), &a.v_bias(), &a.out_bias()}) {
        EXPECT_EQ(values(*bias), std::vector<float>(E, 0.0f));
        EXPECT_TRUE(bias->requires_grad());
    }

    a.k_weight().data_as<float>()[3] = 7.0f;
    a.v_bias().data_as<float>()[0] = 7.0f;
    // Reset redraws the weights and zeroes the biases, undoing both writes.
    a.reset_parameters();
    expect_bits_equal(values(a.k_weight()), values(b.k_weight()), "reset weight");
    EXPECT_EQ(values(a.v_bias()), std::vector<float>(E, 0.0f));

    // Without bias, all four bias tensors are empty and take no gradient.
    const MultiHeadAttention none(E, 2, false, true);
    for (const Tensor* bias : {&none.q_bias(), &none.k_bias(), &none.v_bias(), &none.out_bias()}) {
        EXPECT_TRUE(bias->empty());
        EXPECT_FALSE(bias->requires_grad());
    }
}

TEST(MultiHeadAttention, ForwardChecksInOrder) {
    const MultiHeadAttention mha(8, 2, true, true);
    const std::string op = "MultiHeadAttention::forward: ";
    expect_error<std::runtime_error>(
        [&] {
            mha.forward(Tensor::zeros({2, 8}, DType::Int64, Device::cpu()));
        },
        op + "only Float32 is currently supported, got int64");
    // A rank-1 Int64 input still gets the dtype message, so dtype is checked before rank.
    expect_error<std::runtime_error>(
        [&] { mha.forward(Tensor::zeros({8}, DType::Int64, Device::cpu())); },
        op + "only Float32 is currently supported, got int64");
    expect_error<std::runtime_error>([&] { mha.forward(random_f32({8}, 1)); },
                                     op + "input must be 2D or 3D");
    expect_error<std::runtime_error>(
        [&] {
            mha.forward(random_f32({1, 1, 1, 8}, 1));
        },
        op + "input must be 2D or 3D");
    expect_error<std::runtime_error>(
        [&] {
            mha.forward(random_f32({3, 4}, 1));
        },
        op + "input last dimension must be 8, got 4");
    expect_error<std::runtime_error>(
        [&] {
            // A zero sequence length is rejected for both rank 2 and rank 3.
            mha.forward(random_f32({0, 8}, 1));
        },
        op + "sequence length must be greater than zero");
    expect_error<std::runtime_error>(
        [&] {
            mha.forward(random_f32({2, 0, 8}, 1));
        },
        op + "sequence length must be greater than zero");
}

TEST(MultiHeadAttention, EmptyBatchGivesZerosAndZeroGradients) {
    const MultiHeadAttention mha(4, 2, true, true);
    // A zero batch is accepted because the sequence length 5 is nonzero; the shape carries
    // through.
    Tensor y = mha.forward(Tensor::zeros({0, 5, 4}, DType::Float32, Device::cpu()));
    EXPECT_EQ(y.shape(), Shape({0, 5, 4}));
    ASSERT_TRUE(y.requires_grad());
    y.backward(Tensor::zeros({0, 5, 4}, DType::Float32, Device::cpu()));
    // Backward still yields full-shaped zero gradients: 16 = 4 * 4 weight elements and 4 bias
    // elements.
    EXPECT_EQ(values(mha.q_weight().grad()), std::vector<float>(16, 0.0f));
    EXPECT_EQ(values(mha.out_bias().grad()), std::vector<float>(4, 0.0f));
}

TEST(MultiHeadAttention, NodeHoldsNineInputsAndSkipsWhatNeedsNoGradient) {
    // The q, k and v weights are frozen and the input does not require gradients; only the out
    // weight still does, so a node is still attached.
    MultiHeadAttention mha(4, 2, false, true);
    for (Tensor* w : {&mha.q_weight(), &mha.k_weight(), &mha.v_weight()}) w->requires_grad_(false);
    const Tensor x = random_f32({3, 4}, 2);
    Tensor y = mha.forward(x);
    const auto node = y.grad_state()->grad_fn;
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->inputs.size(), 9u);
    // The node's slots 5 .. 8 hold the four biases, which are empty here.
    for (size_t i = 5; i < 9; ++i) EXPECT_TRUE(node->inputs[i].empty());
    y.backward(random_f32({3, 4}, 3));
    EXPECT_TRUE(mha.out_weight().has_grad());
    EXPECT_FALSE(mha.q_weight().has_grad());
    EXPECT_FALSE(x.has_grad());
    expect_error<std::runtime_error>(
        [&] {
            // [4, 3] against the [3, 4] output is rejected by the node's own check.
            node->backward(random_f32({4, 3}, 1));
        },
        "MultiHeadAttention backward: gradient shape mismatch");

    mha.out_weight().requires_grad_(false);
    // With the out weight frozen as well, no input or parameter requires gradients, so the output
    // has no node.
    EXPECT_FALSE(mha.forward(x).requires_grad());
}

class AttentionIsa : public testing::OnIsaPath<std::tuple<cpu::Isa, AttentionCase>> {};

// Widths and lengths that are no multiple of any vector width, rank 2 and 3, with and without
// bias and the causal exclusion, and a batch whose rows the block takes in two groups.
TEST_P(AttentionIsa, ForwardAndBackwardMatchPlainLoopsBitForBit) {
    const AttentionCase c = std::get<1>(GetParam());
    const size_t E = c.input[c.input.ndim() - 1];
    MultiHeadAttention mha(E, c.heads, c.has_bias, c.causal);
    if (c.has_bias) {
        set_values(mha.q_bias(), 11, 0.5f);
        set_values(mha.k_bias(), 12, 0.5f);
        set_values(mha.v_bias(), 13, 0.5f);
        set_values(mha.out_bias(), 14, 0.5f);
    }
    // The input is drawn at scale 2.0.
    Tensor x = random_f32(c.input, 15, 2.0f);
    x.requires_grad_(true);
    const Tensor G = spread_f32(c.input, 16);
    Tensor y = mha.forward(x);
    y.backward(G);
    // The reference runs after backward on the same parameters, because neither pass changes them.
    const AttentionReference ref = reference_of(mha, x, G);
    expect_bits_equal(values(y), ref.y, "output");
    expect_bits_equal(values(x.grad()), ref.dx, "input gradient");
    expect_bits_equal(values(mha.q_weight().grad()), ref.dwq, "q weight gradient");
    expect_bits_equal(values(mha.k_weight().grad()), ref.dwk, "k weight gradient");
    expect_bits_equal(values(mha.v_weight().grad()), ref.dwv, "v weight gradient");
    expect_bits_equal(values(mha.out_weight().grad()), ref.dwo, "out weight gradient");
    if (c.has_bias) {
        expect_bits_equal(values(mha.q_bias().grad()), ref.dbq, "q bias gradient");
        expect_bits_equal(values(mha.k_bias().grad()), ref.dbk, "k bias gradient");
        expect_bits_equal(values(mha.v_bias().grad()), ref.dbv, "v bias gradient");
        expect_bits_equal(values(mha.out_bias().grad()), ref.dbo, "out bias gradient");
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllIsas, AttentionIsa,
    ::testing::Combine(::testing::ValuesIn(isa_paths),
                       ::testing::Values(AttentionCase{{2, 7, 12}, 3, true, true},
                                         AttentionCase{{5, 10}, 2, false, false},
                                         AttentionCase{{3, 9, 35}, 5, true, false},
                                         AttentionCase{{1, 1}, 1, true, true},
                                         AttentionCase{{2, 13, 36}, 4, false, true},
                                         // more rows than one group of batch elements
                                         AttentionCase{{700, 3, 4}, 2, true, true})));

// Sequence lengths on both sides of each edge of the query blocks, and several blocks with a
// remainder, causal and not.
std::vector<AttentionCase> block_edge_cases() {
    // R is the query block size; the lengths are 1, R - 1, R, R + 1 and 3R + 5.
    const size_t R = mha_query_block;
    std::vector<AttentionCase> cases;
    for (size_t T : {size_t{1}, R - 1, R, R + 1, 3 * R + 5}) {
        for (bool causal : {true, false}) cases.push_back({{T, 8}, 2, true, causal});
    }
    // A batched case one past the block edge, with three heads and no bias.
    cases.push_back({{2, R + 1, 6}, 3, false, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BlockEdges, AttentionIsa,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(block_edge_cases())));

// With some of the q, k and v parameters frozen, each wanted gradient still gets its own bits and
// the frozen ones get none.
TEST(MultiHeadAttention, FrozenProjectionsLeaveTheOthersGradientsExact) {
    const size_t E = 12;
    // The q bias is set below even though it is frozen, so it must still feed the forward; the k
    // bias stays trainable.
    MultiHeadAttention mha(E, 3, true, true);
    set_values(mha.q_bias(), 41, 0.5f);
    set_values(mha.v_bias(), 42, 0.5f);
    mha.k_weight().requires_grad_(false);
    mha.q_bias().requires_grad_(false);
    const Tensor x = random_f32({2, 5, E}, 43);
    const Tensor G = spread_f32({2, 5, E}, 44);
    mha.forward(x).backward(G);
    // The reference computes every gradient, but only those of trainable parameters are compared.
    const AttentionReference ref = reference_of(mha, x, G);
    EXPECT_FALSE(mha.k_weight().has_grad());
    EXPECT_FALSE(mha.q_bias().has_grad());
    expect_bits_equal(values(mha.q_weight().grad()), ref.dwq, "q weight gradient");
    expect_bits_equal(values(mha.v_weight().grad()), ref.dwv, "v weight gradient");
    expect_bits_equal(values(mha.k_bias().grad()), ref.dbk, "k bias gradient");
    expect_bits_equal(values(mha.v_bias().grad()), ref.dbv, "v bias gradient");
}

class AttentionSumsIsa : public IsaTest {};

// Rounding to float hides most reorderings of a double sum, so here every score and every dP is a
// sum of the four terms 2^60, a, -2^60, b with small integers a and b: the ascending order gives
// exactly b (a vanishes next to 2^60), the reverse order a, pairwise sums 0 and lane-wise sums
// a + b. Q, K, V and dctx come out exactly through identity projections (K's third column
// negated).
TEST_P(AttentionSumsIsa, ScoreAndProbabilityGradientSumsRunInAscendingOrder) {
    const size_t T = 2, E = 4;
    MultiHeadAttention mha(E, 1, false, false);
    for (Tensor* w : {&mha.q_weight(), &mha.k_weight(), &mha.v_weight(), &mha.out_weight()}) {
        float* d = w->data_as<float>();
        // Index i is diagonal when i % 5 == 0 (0, 5, 10, 15 for E = 4), so every projection starts
        // as the identity.
        for (size_t i = 0; i < E * E; ++i) d[i] = i % (E + 1) == 0 ? 1.0f : 0.0f;
    }
    // Index 2 * E + 2 = 10 is the third diagonal entry.
    mha.k_weight().data_as<float>()[2 * E + 2] = -1.0f;
    const float big = 0x1p30f;
    // q_0 . k_0 has the terms 2^60, 1, -2^60 and 1. In ascending double order, 2^60 + 1 rounds to
    // 2^60, subtracting 2^60 gives 0, and the last term gives 1.
    Tensor x = f32({T, E}, {big, 1.0f, big, 1.0f, big, 3.0f, big, 2.0f});
    x.requires_grad_(true);
    // Through the identity out projection, dctx equals G, so dP for i = j = 0 has the terms 2^60,
    // 1, -2^60 and 0.5, which sum in ascending order to 0.5.
    const Tensor G = f32({T, E}, {big, 1.0f, -big, 0.5f, big, 2.0f, -big, -0.5f});
    Tensor y = mha.forward(x);
    y.backward(G);
    const AttentionReference ref = reference_of(mha, x, G);
    expect_bits_equal(values(y), ref.y, "output");
    expect_bits_equal(values(mha.q_weight().grad()), ref.dwq, "q weight gradient");
    expect_bits_equal(values(mha.k_weight().grad()), ref.dwk, "k weight gradient");
    expect_bits_equal(values(mha.v_weight().grad()), ref.dwv, "v weight gradient");
    expect_bits_equal(values(x.grad()), ref.dx, "input gradient");
}

INSTANTIATE_TEST_SUITE_P(AllIsas, AttentionSumsIsa, all_isa_paths, isa_test_name);

TEST(MultiHeadAttention, CausalRowsIgnoreLaterInputs) {
    MultiHeadAttention mha(6, 2, true, true);
    set_values(mha.out_bias(), 21, 0.5f);
    // Row k = 2 of the input is changed by +1 in every column.
    const size_t T = 5, E = 6, k = 2;
    Tensor x = random_f32({T, E}, 22);
    // Same seed as x, so the two inputs differ only in row 2.
    Tensor changed = random_f32({T, E}, 22);
    for (size_t u = 0; u < E; ++u) changed.data_as<float>()[k * E + u] += 1.0f;
    const std::vector<float> a = values(mha.forward(x)), b = values(mha.forward(changed));
    // Outputs for rows 0 and 1 keep their exact bits, because under causal exclusion they never
    // see key 2; rows 2 and later change.
    EXPECT_SAME_BITS(std::vector<float>(a.begin(), a.begin() + k * E),
                     std::vector<float>(b.begin(), b.begin() + k * E));
    EXPECT_NE(std::vector<float>(a.begin() + k * E, a.end()),
              std::vector<float>(b.begin() + k * E, b.end()));

    mha.set_causal(false);
    EXPECT_FALSE(mha.is_causal());
    // Without exclusion, row 0 does attend to row 2, so its output changes.
    const std::vector<float> c = values(mha.forward(x)), d = values(mha.forward(changed));
    EXPECT_NE(std::vector<float>(c.begin(), c.begin() + E),
              std::vector<float>(d.begin(), d.begin() + E));
}

TEST(MultiHeadAttention, SinglePositionPassesTheValueProjectionThrough) {
    // With one position, each head's softmax has the single weight 1, so the context is exactly v.
    MultiHeadAttention mha(4, 2, true, false);
    set_values(mha.v_bias(), 31, 0.5f);
    set_values(mha.out_bias(), 32, 0.5f);
    const std::vector<float> x = random_values(4, 33);
    const std::vector<float> wv = values(mha.v_weight()), wo = values(mha.out_weight());
    const std::vector<float> bv = values(mha.v_bias()), bo = values(mha.out_bias());
    std::vector<float> v(4), expected(4);
    // v and the output are formed as the reference's project does, in double, with the bias added
    // before one rounding.
    for (size_t m = 0; m < 4; ++m) {
        double acc = 0.0;
        for (size_t i = 0; i < 4; ++i) acc += double(x[i]) * double(wv[i * 4 + m]);
        v[m] = static_cast<float>(acc + double(bv[m]));
    }
    for (size_t m = 0; m < 4; ++m) {
        double acc = 0.0;
        for (size_t i = 0; i < 4; ++i) acc += double(v[i]) * double(wo[i * 4 + m]);
        expected[m] = static_cast<float>(acc + double(bo[m]));
    }
    EXPECT_SAME_BITS(values(mha.forward(f32({1, 4}, x))), expected);
}

// A NaN input row scores NaN against every key, so its context is 0 and its output is the out
// bias; as a key it takes no part in any other query.
TEST(MultiHeadAttention, NanRowGetsZeroContextAndNoWeightElsewhere) {
    for (bool causal : {true, false}) {
        MultiHeadAttention mha(4, 2, true, causal);
        set_values(mha.k_bias(), 41, 0.5f);
        set_values(mha.out_bias(), 42, 0.5f);
        const size_t T = 4, E = 4, bad = 1;
        Tensor x = random_f32({T, E}, 43);
        // Row 1 gets a NaN in column 2, which makes its q and k rows NaN.
        x.data_as<float>()[bad * E + 2] = std::nanf("");
        const std::vector<float> y = values(mha.forward(x));
        // A zero context projects to exactly the out bias, since the double sum of zeros plus b
        // rounds back to b.
        EXPECT_SAME_BITS(std::vector<float>(y.begin() + bad * E, y.begin() + (bad + 1) * E),
                         values(mha.out_bias()))
            << "causal " << causal;
        const AttentionReference ref =
            reference_of(mha, x, Tensor::zeros({T, E}, DType::Float32, Device::cpu()));
        for (size_t t = 0; t < T; ++t) {
            if (t == bad) continue;
            for (size_t u = 0; u < E; ++u) {
                EXPECT_TRUE(std::isfinite(y[t * E + u])) << "row " << t;
                EXPECT_EQ(testing::bits(y[t * E + u]), testing::bits(ref.y[t * E + u]));
            }
        }
    }
}

// The block in double precision with no rounding, for central differences.
double attention_loss(const std::vector<double>& p, size_t T, size_t E, size_t H,
                      const std::vector<float>& G) {
    const double* x = p.data();
    const double* w[4] = {x + T * E, x + T * E + E * E, x + T * E + 2 * E * E,
                          x + T * E + 3 * E * E};
    const double* b[4] = {w[3] + E * E, w[3] + E * E + E, w[3] + E * E + 2 * E,
                          w[3] + E * E + 3 * E};
    auto project = [&](const std::vector<double>& in, int which) {
        std::vector<double> out(T * E);
        for (size_t r = 0; r < T; ++r)
            for (size_t m = 0; m < E; ++m) {
                double acc = b[which][m];
                for (size_t i = 0; i < E; ++i) acc += in[r * E + i] * w[which][i * E + m];
                out[r * E + m] = acc;
            }
        return out;
    };
    const std::vector<double> xs(x, x + T * E);
    const auto q = project(xs, 0), k = project(xs, 1), v = project(xs, 2);
    const size_t hd = E / H;
    std::vector<double> ctx(T * E, 0.0);
    for (size_t h = 0; h < H; ++h)
        for (size_t i = 0; i < T; ++i) {
            // Query i has i + 1 visible keys.
            std::vector<double> s(i + 1);
            double m = -inf, total = 0.0;
            for (size_t j = 0; j <= i; ++j) {
                double d = 0.0;
                for (size_t u = h * hd; u < (h + 1) * hd; ++u) d += q[i * E + u] * k[j * E + u];
                s[j] = d / std::sqrt(double(hd));
                m = std::max(m, s[j]);
            }
            // Replaces each score by exp(s - m) and sums them.
            for (double& sj : s) total += (sj = std::exp(sj - m));
            for (size_t j = 0; j <= i; ++j)
                for (size_t u = h * hd; u < (h + 1) * hd; ++u)
                    ctx[i * E + u] += s[j] / total * v[j * E + u];
        }
    const auto out = project(ctx, 3);
    double loss = 0.0;
    for (size_t i = 0; i < T * E; ++i) loss += G[i] * out[i];
    return loss;
}

TEST(MultiHeadAttention, GradientsMatchCentralDifferences) {
    const size_t T = 4, E = 4, H = 2;
    MultiHeadAttention mha(E, H, true, true);
    // This order must match attention_loss's layout.
    Tensor* params[] = {&mha.q_weight(), &mha.k_weight(), &mha.v_weight(), &mha.out_weight(),
                        &mha.q_bias(),   &mha.k_bias(),   &mha.v_bias(),   &mha.out_bias()};
    uint32_t seed = 51;
    // Indices 4 .. 7 are the biases, given seeds 51 .. 54 so that they are nonzero.
    for (size_t i = 4; i < 8; ++i) set_values(*params[i], seed++, 0.5f);
    // The input is drawn at scale 1.5.
    Tensor x = random_f32({T, E}, 59, 1.5f);
    x.requires_grad_(true);
    const Tensor G = random_f32({T, E}, 60);
    mha.forward(x).backward(G);

    std::vector<double> point = widen(values(x));
    for (const Tensor* t : params) {
        for (double v : widen(values(*t))) point.push_back(v);
    }
    const std::vector<float> gv = values(G);
    const std::vector<double> fd = central_differences(
        [&](const std::vector<double>& p) { return attention_loss(p, T, E, H, gv); }, point);
    expect_close(values(x.grad()), {fd.begin(), fd.begin() + T * E}, 1e-4, "input");
    // The offset walks the point's blocks: 16 input values, four blocks of 16 weights, then four
    // of 4 biases.
    size_t at = T * E;
    for (const Tensor* t : params) {
        const size_t n = t->numel();
        expect_close(values(t->grad()), {fd.begin() + at, fd.begin() + at + n}, 1e-4,
                     "parameter block at " + std::to_string(at));
        at += n;
    }
}

}  // namespace
}  // namespace dakro
