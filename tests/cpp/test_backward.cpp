/*
 * Checks the reverse-mode gradient rules of the tensor engine against independent arithmetic. A
 * parameterised suite compares backward() on small scalar expressions with central finite
 * differences of the same expression rewritten in double precision. The other tests pin exact
 * float bits for add, sub, mul, div, neg, sum, mean, max, min, transpose and matmul, including
 * ties, NaN, signed zero and inputs changed after the forward pass. They also check which inputs
 * receive a gradient and which malformed gradients a node refuses. Batched matmul is compared with
 * a fused multiply-add reference under each of four instruction-set limits, and the detected limit
 * is restored afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "core/backward.h"
#include "core/cpu.h"
#include "core/ops.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// Used in the tie cases to show that NaN elements receive no share of a max gradient.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Gradients against central finite differences.
//
// Each case builds a scalar from its inputs with the engine, and gives the same function
// written plainly in double precision. The double function is differentiated numerically at the
// float inputs, so the comparison measures the rules, not the rounding of the forward pass.

using Doubles = std::vector<std::vector<double>>;

// One finite-difference scenario: the input shapes, the engine expression producing a scalar
// tensor, and a reference computing the same scalar from the flattened row-major input values in
// double.
struct GradientCase {
    // Becomes the test-name suffix through the naming lambda of the instantiation, and is what
    // PrintTo prints.
    const char* name;
    std::vector<Shape> shapes;
    std::function<Tensor(const std::vector<Tensor>&)> engine;
    std::function<double(const Doubles&)> reference;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const GradientCase& c, std::ostream* os) { *os << c.name; }

class FiniteDifferences : public ::testing::TestWithParam<GradientCase> {};

// Builds each input from its own seeded pattern and runs backward once on the engine's scalar.
// Then, for every element of every input, it moves only that element of the double copy by plus
// and minus h and compares the gradient with the central difference.
TEST_P(FiniteDifferences, AgreeWithBackward) {
    const GradientCase& c = GetParam();
    std::vector<Tensor> inputs;
    Doubles point;
    for (size_t k = 0; k < c.shapes.size(); ++k) {
        // Seed 11 + k gives each input different values, so a rule that mixes up its two operands
        // shows up as a mismatch.
        inputs.push_back(leaf(f32_pattern(c.shapes[k], static_cast<uint32_t>(11 + k))));
        const std::vector<float> v = values(inputs.back());
        // The reference is evaluated at exactly the float values the engine used, widened to
        // double.
        point.emplace_back(v.begin(), v.end());
    }
    // Called without a seed, which is how a scalar result starts its own backward pass.
    c.engine(inputs).backward();
    // With the reference in double, truncation error is of order h squared (about 1e-8) and
    // rounding about 1e-16 / 1e-4, both far below the tolerance used below.
    const double h = 1e-4;
    for (size_t k = 0; k < inputs.size(); ++k) {
        // ASSERT stops this case before reading a gradient that was never produced.
        ASSERT_TRUE(inputs[k].has_grad()) << "input " << k;
        const std::vector<float> grad = values(inputs[k].grad());
        for (size_t i = 0; i < grad.size(); ++i) {
            // Fresh copies per element, so exactly one coordinate moves in each difference.
            Doubles up = point, down = point;
            up[k][i] += h;
            down[k][i] -= h;
            const double numeric = (c.reference(up) - c.reference(down)) / (2 * h);
            // The bound is absolute near zero and relative for large slopes: a numeric slope of 50
            // allows a gap of 0.051.
            EXPECT_NEAR(grad[i], numeric, 1e-3 * (1.0 + std::fabs(numeric)))
                << "input " << k << " element " << i;
        }
    }
}

// A rank-0 tensor that broadcasts against any shape; it is not a leaf, so it never receives a
// gradient.
Tensor constant(float v) { return f32({}, {v}); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FiniteDifferences,
    ::testing::Values(
        // sum((a - b) * (a + c) / (c + 3)), a [2, 3], b [3], c [2, 1]: every broadcast rule.
        GradientCase{"broadcast_arithmetic",
                     {{2, 3}, {3}, {2, 1}},
                     [](const std::vector<Tensor>& t) {
                         // b [3] is broadcast over the rows of a, c [2, 1] over its columns, and
                         // the rank-0 constant over c, so the rules must sum gradients back down
                         // along each of these axes.
                         return sum(
                             div(mul(sub(t[0], t[1]), add(t[0], t[2])), add(t[2], constant(3.0f))));
                     },
                     [](const Doubles& x) {
                         // a[i][j] sits at i * 3 + j; b is indexed by column j and c by row i,
                         // matching how the broadcasts line up.
                         double s = 0;
                         for (size_t i = 0; i < 2; ++i)
                             for (size_t j = 0; j < 3; ++j)
                                 s += (x[0][i * 3 + j] - x[1][j]) * (x[0][i * 3 + j] + x[2][i]) /
                                      (x[2][i] + 3.0);
                         return s;
                     }},
        // mean(-(transpose(a) * w)), a [2, 3], w [3, 2].
        GradientCase{
            "mean_neg_transpose",
            {{2, 3}, {3, 2}},
            [](const std::vector<Tensor>& t) { return mean(neg(mul(transpose(t[0]), t[1]))); },
            [](const Doubles& x) {
                // transpose(a)[j][i] is a[i][j], stored at i * 3 + j, and w[j][i] sits at j * 2 +
                // i; the subtraction folds in the neg.
                double s = 0;
                for (size_t j = 0; j < 3; ++j)
                    for (size_t i = 0; i < 2; ++i) s -= x[0][i * 3 + j] * x[1][j * 2 + i];
                // Six elements in the [3, 2] product, hence the mean divides by 6.
                return s / 6.0;
            }},
        // max(a * a) + min(a - b) with a unique maximum and minimum.
        GradientCase{"max_min",
                     {{5}, {5}},
                     [](const std::vector<Tensor>& t) {
                         // Max and min send the gradient only to their extreme elements, so the
                         // difference is valid only while a step of h cannot change which element
                         // is extreme.
                         return add(max(mul(t[0], t[0])), min(sub(t[0], t[1])));
                     },
                     [](const Doubles& x) {
                         // These starting values lie beyond any square or difference of the
                         // pattern values, so the first element always replaces them.
                         double hi = -1e300, lo = 1e300;
                         for (size_t i = 0; i < 5; ++i) {
                             hi = std::max(hi, x[0][i] * x[0][i]);
                             lo = std::min(lo, x[0][i] - x[1][i]);
                         }
                         return hi + lo;
                     }},
        // dot(a, b) * dot(a, a).
        GradientCase{
            "dot",
            {{4}, {4}},
            [](const std::vector<Tensor>& t) { return mul(dot(t[0], t[1]), dot(t[0], t[0])); },
            [](const Doubles& x) {
                // By the product rule the gradient of a is b * aa + 2 * a * ab, and that of b is a
                // * aa.
                double ab = 0, aa = 0;
                for (size_t i = 0; i < 4; ++i) {
                    ab += x[0][i] * x[1][i];
                    aa += x[0][i] * x[0][i];
                }
                return ab * aa;
            }}),
    [](const ::testing::TestParamInfo<GradientCase>& info) {
        return std::string(info.param.name);
    });

// ---- Exact rules.

TEST(BackwardRules, AddAndSubHandOnTheSummedGradient) {
    // b [3] is broadcast over the two rows of a, so each of its elements collects two ones from
    // sum, while a's elements collect one each.
    const Tensor a = leaf(f32_pattern({2, 3})), b = leaf(f32_pattern({3}));
    sum(add(a, b)).backward();
    EXPECT_EQ(values(a.grad()), std::vector<float>(6, 1.0f));
    EXPECT_EQ(values(b.grad()), std::vector<float>(3, 2.0f));

    const Tensor x = leaf(f32_pattern({3})), y = leaf(f32_pattern({3}));
    const Tensor g = f32({3}, {1.5f, -2.0f, 0.25f});
    // sub hands the seed unchanged to its left input and negated to its right: 1.5 becomes -1.5
    // for y.
    sub(x, y).backward(g);
    EXPECT_EQ(values(x.grad()), values(g));
    EXPECT_EQ(values(y.grad()), (std::vector<float>{-1.5f, 2.0f, -0.25f}));
}

// Both operand slots name x, so x receives x from each side: 1.5 gives 1.5 + 1.5 = 3.
TEST(BackwardRules, MulOfATensorWithItselfGivesTwoContributions) {
    const Tensor x = leaf(f32({3}, {1.5f, -2.0f, 3.0f}));
    sum(mul(x, x)).backward();
    EXPECT_EQ(values(x.grad()), (std::vector<float>{3.0f, -4.0f, 6.0f}));
}

// Requires the exact float sequence: a gets g / b, and b gets -((g * a) / (b * b)) with the square
// formed first, compared bit for bit.
TEST(BackwardRules, DivEvaluatesTheDenominatorRuleInOrder) {
    // Denominators in [1, 5), away from zero.
    const Tensor a = leaf(f32_pattern({64}, 21));
    // The values are copied into a fresh tensor, so b is a leaf with no history and the add takes
    // no part in the graph.
    const Tensor b = leaf(f32({64}, values(add(f32_pattern({64}, 22), constant(3.0f)))));
    const Tensor g = f32_pattern({64}, 23);
    div(a, b).backward(g);
    std::vector<float> ga, gb;
    size_t order_matters = 0;
    for (size_t i = 0; i < 64; ++i) {
        const float gi = values(g)[i], ai = values(a)[i], bi = values(b)[i];
        // "+ 0.0f": the first accumulation adds into zeros, which turns -0 into +0.
        ga.push_back(gi / bi + 0.0f);
        gb.push_back(-((gi * ai) / (bi * bi)) + 0.0f);
        // Counts elements where dividing by b twice rounds differently from dividing once by b *
        // b; the ASSERT below needs at least one.
        order_matters += gb.back() != -((gi * ai) / bi / bi) + 0.0f ? 1 : 0;
    }
    ASSERT_GT(order_matters, 0u);  // the fixture tells the two orders apart
    EXPECT_EQ(bits(values(a.grad())), bits(ga));
    EXPECT_EQ(bits(values(b.grad())), bits(gb));

    // d(1 / 2)/d1 = 1 / 2 = 0.5 and d(1 / 2)/d2 = -1 / 2^2 = -0.25.
    const Tensor one = leaf(constant(1.0f)), two = leaf(constant(2.0f));
    div(one, two).backward();
    EXPECT_EQ(values(one.grad()), std::vector<float>{0.5f});
    EXPECT_EQ(values(two.grad()), std::vector<float>{-0.25f});
}

TEST(BackwardRules, NegSumAndMeanSpreadTheSeed) {
    const Tensor x = leaf(f32_pattern({3}));
    // Negating the -0 seed element must give +0, which only a bit comparison can tell apart from
    // -0.
    neg(x).backward(f32({3}, {1.0f, -0.0f, 2.0f}));
    EXPECT_EQ(bits(values(x.grad())), bits({-1.0f, 0.0f, -2.0f}));

    const Tensor s = leaf(f32_pattern({2, 2}));
    // The rank-0 seed 2.5 is copied into all four elements.
    sum(s).backward(constant(2.5f));
    EXPECT_EQ(values(s.grad()), std::vector<float>(4, 2.5f));

    const Tensor m = leaf(f32_pattern({3}));
    // Expected values are the single float division seed / n: 1 / 3, and 5 / 7 for the
    // seven-element case.
    mean(m).backward();
    EXPECT_EQ(bits(values(m.grad())), bits(std::vector<float>(3, 1.0f / 3.0f)));
    const Tensor m7 = leaf(f32_pattern({7}));
    mean(m7).backward(constant(5.0f));
    EXPECT_EQ(bits(values(m7.grad())), bits(std::vector<float>(7, 5.0f / 7.0f)));
}

// is_max picks max or min over input; grad is the expected gradient bits after backward with the
// default seed.
struct TieCase {
    bool is_max;
    std::vector<float> input;
    std::vector<float> grad;
};

// Prints the reduction and its inputs so a failing instance is identifiable.
void PrintTo(const TieCase& c, std::ostream* os) {
    *os << (c.is_max ? "max of" : "min of");
    for (float v : c.input) *os << ' ' << v;
}

class ExtremeTies : public ::testing::TestWithParam<TieCase> {};

TEST_P(ExtremeTies, SplitTheGradientEqually) {
    const TieCase& c = GetParam();
    const Tensor x = leaf(f32({c.input.size()}, c.input));
    (c.is_max ? max(x) : min(x)).backward();
    EXPECT_EQ(bits(values(x.grad())), bits(c.grad));
}

// Expected splits: two tied 3s get 0.5 each; with NaN first nothing receives anything; in {1, NaN,
// 1} the two 1s split and NaN gets 0; -0 and +0 tie as the minimum; three equal values get 1/3
// each.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeTies,
    ::testing::Values(TieCase{true, {1.0f, 3.0f, 3.0f}, {0.0f, 0.5f, 0.5f}},
                      TieCase{true, {kNaN, 1.0f}, {0.0f, 0.0f}},
                      TieCase{true, {1.0f, kNaN, 1.0f}, {0.5f, 0.0f, 0.5f}},
                      TieCase{false, {-0.0f, 0.0f, 5.0f}, {0.5f, 0.5f, 0.0f}},
                      TieCase{false, {2.0f, 2.0f, 2.0f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}}));

// The max node reads x again at backward time instead of keeping the forward result's position, so
// after element 2 becomes 9 the whole gradient goes to element 2, not to the 5.
TEST(BackwardRules, MaxAndMinReadTheInputWhenBackwardRuns) {
    Tensor x = leaf(f32({3}, {1.0f, 5.0f, 2.0f}));
    Tensor m = max(x);
    x.data_as<float>()[2] = 9.0f;  // changed in place after the forward pass
    m.backward();
    EXPECT_EQ(values(x.grad()), (std::vector<float>{0.0f, 0.0f, 1.0f}));
}

// Nodes are built directly so backward can be given bad gradients: shape [2] and an empty [0] are
// both non-scalar, and a default Tensor has no storage. None of the refusals leaves a gradient on
// x.
TEST(BackwardRules, MaxAndMinRefuseANonScalarGradient) {
    const Tensor x = leaf(f32_pattern({3}));
    const auto max_node = make_max_node(x), min_node = make_min_node(x);
    expect_error<std::runtime_error>([&] { max_node->backward(f32_pattern({2})); },
                                     "max backward: expected scalar gradient");
    expect_error<std::runtime_error>([&] { min_node->backward(f32_pattern({0})); },
                                     "min backward: expected scalar gradient");
    expect_error<std::runtime_error>([&] { max_node->backward(Tensor()); },
                                     "max backward: tensor has no storage for its elements");
    EXPECT_FALSE(x.has_grad());
}

TEST(BackwardRules, TransposeHandsBackTheTransposedGradient) {
    // sum of a transpose hands ones back in p's own shape [2, 3].
    const Tensor p = leaf(f32_pattern({2, 3}));
    sum(transpose(p)).backward();
    EXPECT_EQ(values(p.grad()), std::vector<float>(6, 1.0f));

    const Tensor q = leaf(f32_pattern({2, 3, 4}));
    const Tensor g = f32_pattern({4, 3, 2}, 9);
    // q [2, 3, 4] with axes 0 and 2 swapped is [4, 3, 2]; its gradient must come back as g
    // transposed the same way.
    transpose(q, 0, 2).backward(g);
    EXPECT_EQ(bits(values(q.grad())), bits(values(transpose(g, 0, 2))));

    const auto node = make_transpose_node(q, 0, 2);
    expect_error<std::runtime_error>(
        [&] {
            // [4, 2, 3] has the right element count (24) but the wrong shape, and is still
            // refused.
            node->backward(f32_pattern({4, 2, 3}));
        },
        "transpose backward: gradient shape mismatch");
}

TEST(BackwardRules, TwoInputRulesSkipInputsThatNeedNoGradient) {
    // x is a plain tensor and y a leaf; y's gradient accumulates over all four ops while x never
    // gets one.
    const Tensor x = f32_pattern({3}), y = leaf(f32_pattern({3}));
    for (auto op : {add, sub, mul, div}) op(x, y).backward(f32_pattern({3}));
    EXPECT_FALSE(x.has_grad());
    EXPECT_TRUE(y.has_grad());
}

TEST(BackwardRules, ClosuresReadInputsAsTheyAreWhenBackwardRuns) {
    const Tensor x = leaf(f32({2}, {1.0f, 2.0f}));
    Tensor w = f32({2}, {3.0f, 4.0f});
    // mul's backward reads w when it runs, so changing w after the forward pass gives x the
    // gradient {10, 4}, not {3, 4}.
    Tensor out = sum(mul(x, w));
    w.data_as<float>()[0] = 10.0f;
    out.backward();
    EXPECT_EQ(values(x.grad()), (std::vector<float>{10.0f, 4.0f}));
}

// Every builder returns nullptr when no input needs a gradient. Otherwise it keeps all its inputs,
// including those that need none, sharing each input's grad_state.
TEST(NodeBuilders, BuildNothingWithoutGradientInputs) {
    const Tensor x = f32_pattern({2, 2}), y = leaf(f32_pattern({2, 2}));
    using Binary = std::shared_ptr<AutogradNode> (*)(const Tensor&, const Tensor&);
    for (Binary make : {Binary(make_add_node), Binary(make_sub_node), Binary(make_mul_node),
                        Binary(make_div_node), Binary(make_matmul_node)}) {
        EXPECT_EQ(make(x, x), nullptr);
        const auto node = make(x, y);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->inputs.size(), 2u);
        EXPECT_EQ(node->inputs[0].grad_state(), x.grad_state());
        EXPECT_EQ(node->inputs[1].grad_state(), y.grad_state());
    }
    using Unary = std::shared_ptr<AutogradNode> (*)(const Tensor&);
    for (Unary make : {Unary(make_neg_node), Unary(make_sum_node), Unary(make_mean_node),
                       Unary(make_max_node), Unary(make_min_node)}) {
        EXPECT_EQ(make(x), nullptr);
        const auto node = make(y);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->inputs.size(), 1u);
        EXPECT_EQ(node->inputs[0].grad_state(), y.grad_state());
    }
    // Transpose also builds nothing when both axes are the same, even for a leaf.
    EXPECT_EQ(make_transpose_node(x, 0, 1), nullptr);
    EXPECT_EQ(make_transpose_node(y, 1, 1), nullptr);
    EXPECT_NE(make_transpose_node(y, 0, 1), nullptr);
}

// ---- matmul and dot.

TEST(MatmulBackward, TwoVectorsScaleEachOther) {
    // Each side gets the seed times the other side, as one float product per element: 2 * b[i] for
    // a.
    const Tensor a = leaf(f32_pattern({5}, 31)), b = leaf(f32_pattern({5}, 32));
    dot(a, b).backward(constant(2.0f));
    std::vector<float> ga, gb;
    for (size_t i = 0; i < 5; ++i) {
        ga.push_back(2.0f * values(b)[i]);
        gb.push_back(2.0f * values(a)[i]);
    }
    EXPECT_EQ(bits(values(a.grad())), bits(ga));
    EXPECT_EQ(bits(values(b.grad())), bits(gb));
}

TEST(MatmulBackward, OuterProduct) {
    // matmul_outer_product works on plain tensors and produces a result that needs no gradient.
    // Each element is the single product u[i] * v[j]; a zero-length vector gives [0, 4]; a [3, 1]
    // or rank-0 operand is refused.
    const Tensor u = f32_pattern({3}, 1), v = f32_pattern({4}, 2);
    const Tensor r = matmul_outer_product(u, v);
    ASSERT_EQ(r.shape(), Shape({3, 4}));
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 4; ++j)
            EXPECT_EQ(bits({values(r)[i * 4 + j]}), bits({values(u)[i] * values(v)[j]}));
    EXPECT_FALSE(r.requires_grad());
    EXPECT_EQ(matmul_outer_product(f32_pattern({0}), v).shape(), Shape({0, 4}));
    expect_error<std::runtime_error>(
        [&] {
            matmul_outer_product(f32_pattern({3, 1}), v);
        },
        "matmul_outer_product: both tensors must be 1D");
    expect_error<std::runtime_error>([&] { matmul_outer_product(u, constant(1.0f)); },
                                     "matmul_outer_product: both tensors must be 1D");
}

// The batched rule, written out: per broadcast batch index, every (i, j) adds G[i][j] * B[k][j]
// into GA[i][k] and G[i][j] * A[i][k] into GB[k][j], each step one fused multiply-add.
struct BatchedReference {
    // Flat row-major gradient buffers, the size of a and of b, zero-initialised.
    std::vector<float> ga, gb;
};

// Walks each batch index of g's batch shape and finds where a and b are read through broadcasting.
// It then accumulates over i, then j, then k with std::fma, so the result pins one exact rounding
// chain. For example, a with batch [1] against g with batch [4] reads a's batch 0 four times, and
// ga sums all four contributions.
BatchedReference batched_reference(const Tensor& a, const Tensor& b, const Tensor& g) {
    const auto& ad = a.shape().dimensions();
    const auto& bd = b.shape().dimensions();
    // Both operands need rank two or more here: M and K come from a's last two dimensions, N from
    // b's last.
    const size_t M = ad[ad.size() - 2], K = ad.back(), N = bd.back();
    const std::vector<size_t> a_batch(ad.begin(), ad.end() - 2), b_batch(bd.begin(), bd.end() - 2);
    const std::vector<size_t> batch(g.shape().dimensions().begin(),
                                    g.shape().dimensions().end() - 2);
    BatchedReference r{std::vector<float>(a.numel(), 0.0f), std::vector<float>(b.numel(), 0.0f)};
    const float *A = a.data_as<float>(), *B = b.data_as<float>(), *G = g.data_as<float>();
    size_t batches = 1;
    // An empty batch shape leaves batches at 1, so plain matrices run once; a zero batch dimension
    // gives no iterations and all-zero gradients.
    for (size_t d : batch) batches *= d;
    for (size_t w = 0; w < batches; ++w) {
        // coordinates_of turns the flat batch index into a coordinate over g's batch dimensions,
        // which broadcast_read_offset maps to the operand's own batch index.
        const std::vector<size_t> coord = coordinates_of(w, batch);
        const size_t ao = broadcast_read_offset(coord, a_batch) * M * K;
        const size_t bo = broadcast_read_offset(coord, b_batch) * K * N;
        for (size_t i = 0; i < M; ++i)
            for (size_t j = 0; j < N; ++j) {
                // g is contiguous in its [batch..., M, N] shape, so batch w starts at w * M * N.
                const float v = G[w * M * N + i * N + j];
                for (size_t k = 0; k < K; ++k) {
                    r.ga[ao + i * K + k] = std::fma(v, B[bo + k * N + j], r.ga[ao + i * K + k]);
                    r.gb[bo + k * N + j] = std::fma(v, A[ao + i * K + k], r.gb[bo + k * N + j]);
                }
            }
    }
    return r;
}

struct BatchedCase {
    // Shapes of the two operands and of the product, which is also the gradient's shape.
    Shape a, b, g;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const BatchedCase& c, std::ostream* os) {
    *os << c.a.to_string() << " x " << c.b.to_string();
}

class MatmulBatched : public ::testing::TestWithParam<BatchedCase> {};

// Run on every instruction set the kernels have: the bits must not depend on it.
TEST_P(MatmulBatched, FollowsTheFusedChainOverBroadcastBatches) {
    const BatchedCase& c = GetParam();
    // The destructor runs on every exit from the test, including a failed ASSERT, and resets the
    // limit to the detected instruction set.
    struct RestoreIsa {
        ~RestoreIsa() { cpu::limit(cpu::detected()); }
    } restore;
    // Each pass rebuilds the inputs from the same seeds, so every pass must reproduce the same
    // reference bits.
    for (cpu::Isa isa : {cpu::Isa::Scalar, cpu::Isa::Avx2, cpu::Isa::Avx512, cpu::Isa::Neon}) {
        SCOPED_TRACE(static_cast<int>(isa));
        cpu::limit(isa);
        const Tensor a = leaf(f32_pattern(c.a, 41)), b = leaf(f32_pattern(c.b, 42));
        const Tensor g = f32_pattern(c.g, 43);
        Tensor r = matmul(a, b);
        ASSERT_EQ(r.shape(), c.g);
        r.backward(g);
        const BatchedReference expected = batched_reference(a, b, g);
        EXPECT_EQ(bits(values(a.grad())), bits(expected.ga));
        EXPECT_EQ(bits(values(b.grad())), bits(expected.gb));
    }
}

// Cases: plain matrices, a batch on one side only, batch 1 broadcast against 4, rank 4 against
// rank 3 broadcasting in both directions, a larger 3 x 40 x 35 by 35 x 70, an empty batch, and an
// inner dimension of zero that leaves a [2, 3] product with empty gradients.
INSTANTIATE_TEST_SUITE_P(Shapes, MatmulBatched,
                         ::testing::Values(BatchedCase{{2, 3}, {3, 4}, {2, 4}},
                                           BatchedCase{{4, 2, 3}, {3, 5}, {4, 2, 5}},
                                           BatchedCase{{1, 2, 3}, {4, 3, 5}, {4, 2, 5}},
                                           BatchedCase{{2, 1, 3, 7}, {3, 7, 2}, {2, 3, 3, 2}},
                                           BatchedCase{{6, 1, 2, 3}, {4, 3, 5}, {6, 4, 2, 5}},
                                           BatchedCase{{3, 40, 35}, {35, 70}, {3, 40, 70}},
                                           BatchedCase{{0, 2, 3}, {1, 3, 4}, {0, 2, 4}},
                                           BatchedCase{{2, 0}, {0, 3}, {2, 3}}));

// A matrix and a vector: the matrix takes the outer product of g and the vector, the vector the
// product of the transposed matrix and g (a fused chain, as every matmul element).
TEST(MatmulBackward, MatrixAndVector) {
    // For a matrix and a vector, ga[i][k] is the single product G[i] * V[k], and gv[k] is an fma
    // chain over i starting from zero.
    const Tensor a = leaf(f32_pattern({2, 3}, 51)), v = leaf(f32_pattern({3}, 52));
    const Tensor g = f32_pattern({2}, 53);
    matmul(a, v).backward(g);
    const std::vector<float> A = values(a), V = values(v), G = values(g);
    std::vector<float> ga, gv;
    for (size_t i = 0; i < 2; ++i)
        for (size_t k = 0; k < 3; ++k) ga.push_back(G[i] * V[k] + 0.0f);
    for (size_t k = 0; k < 3; ++k) {
        float acc = 0.0f;
        for (size_t i = 0; i < 2; ++i) acc = std::fma(A[i * 3 + k], G[i], acc);
        gv.push_back(acc);
    }
    EXPECT_EQ(bits(values(a.grad())), bits(ga));
    EXPECT_EQ(bits(values(v.grad())), bits(gv));
}

// The mirror case: gu[k] is an fma chain over j of G[j] * B[k][j], and gb[k][j] is the single
// product U[k] * G[j].
TEST(MatmulBackward, VectorAndMatrix) {
    const Tensor u = leaf(f32_pattern({3}, 61)), b = leaf(f32_pattern({3, 4}, 62));
    const Tensor g = f32_pattern({4}, 63);
    matmul(u, b).backward(g);
    const std::vector<float> U = values(u), B = values(b), G = values(g);
    std::vector<float> gu, gb;
    for (size_t k = 0; k < 3; ++k) {
        float acc = 0.0f;
        for (size_t j = 0; j < 4; ++j) acc = std::fma(G[j], B[k * 4 + j], acc);
        gu.push_back(acc);
    }
    for (size_t k = 0; k < 3; ++k)
        for (size_t j = 0; j < 4; ++j) gb.push_back(U[k] * G[j] + 0.0f);
    EXPECT_EQ(bits(values(u.grad())), bits(gu));
    EXPECT_EQ(bits(values(b.grad())), bits(gb));
}

// A batched matrix times a vector is accepted forward, giving [5, 2], but its backward throws and
// leaves neither input with a gradient.
TEST(MatmulBackward, VectorWithABatchRunsForwardButNotBackward) {
    const Tensor t3 = leaf(f32_pattern({5, 2, 3})), v = leaf(f32_pattern({3}));
    Tensor r = matmul(t3, v);
    EXPECT_EQ(r.shape(), Shape({5, 2}));
    expect_error<std::runtime_error>([&] { sum(r).backward(); },
                                     "matmul backward: unsupported rank combination");
    EXPECT_FALSE(t3.has_grad());
    EXPECT_FALSE(v.has_grad());
}

TEST(MatmulBackward, OnlyRequestedGradientsAreComputed) {
    const Tensor a = f32_pattern({2, 3}), b = leaf(f32_pattern({3, 4}));
    // Calling the node directly, a is a plain tensor, so only b's gradient is written.
    make_matmul_node(a, b)->backward(f32_pattern({2, 4}));
    EXPECT_FALSE(a.has_grad());
    EXPECT_TRUE(b.has_grad());
}

// Each refusal names the first check that fails: rank pairs with a batch against a vector, K of 3
// against 4, batch 2 against 3, and a gradient shaped [2, 3] where [2, 4] is needed. A [0]
// gradient for two vectors is not scalar, and lengths 3 and 4 are reported before the scalar
// gradient is looked at.
TEST(MatmulBackward, GuardsDirectlyBuiltNodes) {
    const Tensor v = leaf(f32_pattern({3})), t3 = leaf(f32_pattern({5, 2, 3}));
    expect_error<std::runtime_error>(
        [&] {
            make_matmul_node(t3, v)->backward(f32_pattern({5, 2}));
        },
        "matmul backward: unsupported rank combination");
    expect_error<std::runtime_error>(
        [&] {
            make_matmul_node(v, leaf(f32_pattern({5, 3, 4})))->backward(f32_pattern({5, 4}));
        },
        "matmul backward: unsupported rank combination");
    EXPECT_FALSE(t3.has_grad());
    EXPECT_FALSE(v.has_grad());

    const Tensor m23 = leaf(f32_pattern({2, 3}));
    expect_error<std::runtime_error>(
        [&] {
            make_matmul_node(m23, leaf(f32_pattern({4, 5})))->backward(f32_pattern({2, 5}));
        },
        "matmul backward: incompatible matrix dimensions");
    expect_error<std::runtime_error>(
        [&] {
            make_matmul_node(leaf(f32_pattern({2, 2, 3})), leaf(f32_pattern({3, 3, 4})))
                ->backward(f32_pattern({2, 2, 4}));
        },
        "matmul backward: incompatible batch dimensions");
    // A gradient of the wrong shape would be read past its end.
    expect_error<std::runtime_error>(
        [&] {
            make_matmul_node(m23, leaf(f32_pattern({3, 4})))->backward(f32_pattern({2, 3}));
        },
        "matmul backward: gradient shape mismatch");
    expect_error<std::runtime_error>(
        [&] { make_matmul_node(v, leaf(f32_pattern({3})))->backward(f32_pattern({0})); },
        "matmul backward: gradient shape mismatch");
    expect_error<std::runtime_error>(
        [&] { make_matmul_node(v, leaf(f32_pattern({4})))->backward(constant(1.0f)); },
        "matmul backward: incompatible matrix dimensions");
}

}  // namespace
}  // namespace dakro
