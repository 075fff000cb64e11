/*
 * Tests the two-layer feed-forward block with GELU between the layers. It covers construction,
 * initial weights drawn from one seeded stream (W1, then W2), the input checks, and bit-exact
 * agreement with a plain reference on every ISA path. It also checks the order of summation inside
 * the affine sums, gradients against central differences, the node built without bias, and the
 * backward checks. FeedForwardReference spells out the exact float and double arithmetic the block
 * must match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/autograd.h"
#include "nn/feed_forward.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

TEST(FeedForward, ConstructorRejectsZeroSizes) {
    expect_error<std::invalid_argument>([] { FeedForward(0, 8, true); },
                                        "FeedForward: embed_dim must be greater than zero");
    expect_error<std::invalid_argument>([] { FeedForward(8, 0, true); },
                                        "FeedForward: hidden_dim must be greater than zero");
}

TEST(FeedForward, InitialWeightsContinueOneGenerator) {
    // W1 [4, 8] takes the first 32 draws and W2 [8, 4] the next 32 from a single stream, and both
    // biases start at zero. After W2 and b1 are edited, reset_parameters restores a fresh module's
    // W2 and zero bias.
    FeedForward a(4, 8, true), b(4, 8, true);
    const std::vector<float> draws = reference_draws(0x46464E4C, 64, std::sqrt(0.5f));
    expect_bits_equal(values(a.input_weight()), {draws.begin(), draws.begin() + 32}, "W1");
    expect_bits_equal(values(a.output_weight()), {draws.begin() + 32, draws.end()}, "W2");
    expect_bits_equal(values(b.output_weight()), values(a.output_weight()), "second");
    EXPECT_EQ(values(a.input_bias()), std::vector<float>(8, 0.0f));
    EXPECT_EQ(values(a.output_bias()), std::vector<float>(4, 0.0f));
    EXPECT_EQ(a.input_weight().shape(), Shape({4, 8}));
    EXPECT_EQ(a.output_weight().shape(), Shape({8, 4}));

    a.output_weight().data_as<float>()[0] = 9.0f;
    a.input_bias().data_as<float>()[0] = 9.0f;
    a.reset_parameters();
    expect_bits_equal(values(a.output_weight()), values(b.output_weight()), "reset");
    EXPECT_EQ(values(a.input_bias()), std::vector<float>(8, 0.0f));
}

TEST(FeedForward, ForwardChecks) {
    FeedForward block(4, 8, true);
    // Ranks 1 and 4 are rejected, and the width message quotes the expected and actual sizes. A
    // zero sequence length fails in both [0, 4] and [2, 0, 4], yet a zero batch [0, 3, 4] is
    // accepted and gives an empty result.
    const char* rank = "FeedForward::forward: input must be 2D or 3D";
    const char* seq = "FeedForward::forward: sequence length must be greater than zero";
    expect_error<std::runtime_error>([&] { block.forward(random_f32({5}, 1)); }, rank);
    expect_error<std::runtime_error>([&] { block.forward(random_f32({1, 2, 3, 4}, 1)); }, rank);
    expect_error<std::runtime_error>(
        [&] {
            block.forward(Tensor::zeros({2, 4}, DType::Int64, Device::cpu()));
        },
        "FeedForward::forward: only Float32 is currently supported");
    expect_error<std::runtime_error>(
        [&] {
            block.forward(random_f32({3, 5}, 1));
        },
        "FeedForward::forward: input last dimension must be 4, got 5");
    expect_error<std::runtime_error>([&] { block.forward(random_f32({0, 4}, 1)); }, seq);
    expect_error<std::runtime_error>([&] { block.forward(random_f32({2, 0, 4}, 1)); }, seq);
    const Tensor none = block.forward(Tensor::zeros({0, 3, 4}, DType::Float32, Device::cpu()));
    EXPECT_EQ(none.shape(), Shape({0, 3, 4}));
}

// Exact GELU, z/2 · (1 + erf(z/√2)), evaluated in double.
double reference_gelu(double z) { return (z * 0.5) * (std::erf(z / 1.4142135623730951) + 1.0); }

// GELU's slope Φ(z) + z·φ(z), computed as fma(z, φ(z), Φ(z)). Here 2.5066… is √(2π) and Φ(z) is
// (erf(z/√2) + 1)/2.
double reference_gelu_slope(double z) {
    return std::fma(z, std::exp((z * -0.5) * z) / 2.5066282746310002,
                    (std::erf(z / 1.4142135623730951) + 1.0) * 0.5);
}

TEST(FeedForward, ZeroParametersGiveZeroAndHalfSlope) {
    FeedForward block(2, 3, false);
    std::fill_n(block.input_weight().data_as<float>(), 6, 0.0f);
    std::fill_n(block.output_weight().data_as<float>(), 6, 0.0f);
    // With zero weights and no bias, every hidden value is GELU(0) = 0, so the output is exactly
    // zero; the slope at 0 is exactly 0.5.
    EXPECT_EQ(values(block.forward(random_f32({2, 2}, 1))), std::vector<float>(4, 0.0f));
    EXPECT_EQ(reference_gelu_slope(0.0), 0.5);
}

// The block written out plainly: double affine sums, GELU, then the single-precision backward
// loops in their stated order with one fused multiply-add per step.
struct FeedForwardReference {
    // Flat row-major results; dw1 has W1's [E, H] layout and dw2 has W2's [H, E] layout.
    std::vector<float> y, dx, dw1, db1, dw2, db2;

    FeedForwardReference(const std::vector<float>& x, const std::vector<float>& w1,
                         const std::vector<float>& b1, const std::vector<float>& w2,
                         const std::vector<float>& b2, const std::vector<float>& g, size_t R,
                         size_t E, size_t H, bool has_bias)
        : y(R * E),
          dx(R * E, 0.0f),
          dw1(E * H, 0.0f),
          db1(H, 0.0f),
          dw2(H * E, 0.0f),
          db2(E, 0.0f) {
        // z holds the float pre-activations, a their GELU values, and da the gradient with respect
        // to a, accumulated below.
        std::vector<float> z(R * H), a(R * H), da(R * H, 0.0f);
        for (size_t r = 0; r < R; ++r) {
            for (size_t k = 0; k < H; ++k) {
                double acc = 0.0;
                // Each sum runs in double in ascending i, adds the bias last, then rounds once to
                // float.
                for (size_t i = 0; i < E; ++i) acc += double(x[r * E + i]) * double(w1[i * H + k]);
                if (has_bias) acc += b1[k];
                z[r * H + k] = static_cast<float>(acc);
                a[r * H + k] = static_cast<float>(reference_gelu(z[r * H + k]));
            }
            for (size_t e = 0; e < E; ++e) {
                double acc = 0.0;
                for (size_t k = 0; k < H; ++k) acc += double(a[r * H + k]) * double(w2[k * E + e]);
                if (has_bias) acc += b2[e];
                y[r * E + e] = static_cast<float>(acc);
            }
        }
        for (size_t r = 0; r < R; ++r) {
            for (size_t e = 0; e < E; ++e) {
                const float ge = g[r * E + e];
                // For each row and output column, the bias gradient gains g. da and dw2 then each
                // take one fused multiply-add per hidden unit, in loop order, so rounding is
                // reproducible.
                db2[e] += ge;
                for (size_t k = 0; k < H; ++k) {
                    da[r * H + k] = std::fma(ge, w2[k * E + e], da[r * H + k]);
                    dw2[k * E + e] = std::fma(a[r * H + k], ge, dw2[k * E + e]);
                }
            }
        }
        for (size_t r = 0; r < R; ++r) {
            for (size_t k = 0; k < H; ++k) {
                // dz is an unfused float product of da and the slope, the slope itself rounded to
                // float first.
                const float dz =
                    da[r * H + k] * static_cast<float>(reference_gelu_slope(z[r * H + k]));
                db1[k] += dz;
                for (size_t i = 0; i < E; ++i) {
                    // dx and dw1 accumulate by rows, then hidden units, then inputs, one fma each.
                    dx[r * E + i] = std::fma(dz, w1[i * H + k], dx[r * E + i]);
                    dw1[i * H + k] = std::fma(dz, x[r * E + i], dw1[i * H + k]);
                }
            }
        }
    }
};

// Overwrites t's elements as floats with seeded random values scaled by scale.
void set_values(Tensor& t, uint32_t seed, float scale) {
    const std::vector<float> v = random_values(t.numel(), seed, scale);
    std::copy(v.begin(), v.end(), t.data_as<float>());
}

// Parameterised over ISA paths, so each TEST_P below runs once per path that all_isa_paths yields.
class FeedForwardIsa : public IsaTest {};

TEST_P(FeedForwardIsa, MatchesPlainLoopsBitForBit) {
    struct Case {
        Shape input;
        size_t hidden;
        bool has_bias;
    };
    // Covers a 2D input, 3D inputs, one case without bias, and the smallest block: width 1 with
    // hidden size 1.
    const std::vector<Case> cases = {
        {{7, 11}, 13, true},
        {{2, 7, 37}, 45, true},
        {{3, 5, 9}, 70, false},
        {{1, 1}, 1, true},
    };
    for (const auto& c : cases) {
        const size_t E = c.input[c.input.ndim() - 1];
        // All leading dimensions fold into rows; for example, {2, 7, 37} gives E = 37 and R = 14.
        const size_t R = c.input.numel() / E;
        FeedForward block(E, c.hidden, c.has_bias);
        if (c.has_bias) {
            set_values(block.input_bias(), 51, 0.5f);
            set_values(block.output_bias(), 52, 0.5f);
        }
        Tensor x = random_f32(c.input, 53, 2.0f);
        x.requires_grad_(true);
        const Tensor g = spread_f32(c.input, 54);
        Tensor y = block.forward(x);
        y.backward(g);
        // The empty vector stands in for the biases when has_bias is false; the reference reads
        // them only when has_bias is true.
        const std::vector<float> none;
        const FeedForwardReference ref(
            values(x), values(block.input_weight()), c.has_bias ? values(block.input_bias()) : none,
            values(block.output_weight()), c.has_bias ? values(block.output_bias()) : none,
            values(g), R, E, c.hidden, c.has_bias);
        expect_bits_equal(values(y), ref.y, "output");
        expect_bits_equal(values(x.grad()), ref.dx, "input gradient");
        expect_bits_equal(values(block.input_weight().grad()), ref.dw1, "W1 gradient");
        expect_bits_equal(values(block.output_weight().grad()), ref.dw2, "W2 gradient");
        if (c.has_bias) {
            expect_bits_equal(values(block.input_bias().grad()), ref.db1, "b1 gradient");
            expect_bits_equal(values(block.output_bias().grad()), ref.db2, "b2 gradient");
        }
    }
}

// Rounding to float hides most reorderings of a double sum, so here every hidden pre-activation
// is a small term, 2^60, small terms that vanish next to it, then -2^60: only the ascending order
// leaves exactly the bias, so the output must be the second layer applied to GELU(b1).
TEST_P(FeedForwardIsa, AffineSumsRunInAscendingOrderThenAddTheBias) {
    const size_t rows = 7, E = 40, H = 37;
    const float big = 0x1p30f;
    FeedForward block(E, H, true);
    std::vector<float> x(rows * E, 1.0f);
    // Each row holds 2^30 at positions 1 and E−1, and rows 1 and E−1 of W1 hold ±2^30, so those
    // terms are ±2^60. The spacing of doubles near 2^60 is 256, so term 0 and terms 2..E−2 (each
    // between 1 and 7) are absorbed. The final term then cancels to 0, leaving exactly b1[k].
    for (size_t r = 0; r < rows; ++r) x[r * E + 1] = x[r * E + E - 1] = big;
    float* w1 = block.input_weight().data_as<float>();
    float* b1 = block.input_bias().data_as<float>();
    for (size_t k = 0; k < H; ++k) {
        // The small weights cycle through 1..7; the lines below then overwrite rows 1 and E−1.
        for (size_t i = 0; i < E; ++i) w1[i * H + k] = static_cast<float>((i + k) % 7 + 1);
        w1[H + k] = big;
        w1[(E - 1) * H + k] = -big;
        // The biases run 0.25, 0.5, …, 9.25, so each hidden unit gets a distinct GELU input.
        b1[k] = 0.25f * static_cast<float>(k + 1);
    }
    const std::vector<float> w2 = values(block.output_weight());
    std::vector<float> expected(rows * E);
    for (size_t e = 0; e < E; ++e) {
        double acc = 0.0;
        for (size_t k = 0; k < H; ++k) {
            // The expected output is GELU(b1) rounded to float, fed through W2 in a double sum and
            // rounded once; it is the same for every row.
            acc += double(static_cast<float>(reference_gelu(b1[k]))) * double(w2[k * E + e]);
        }
        for (size_t r = 0; r < rows; ++r) expected[r * E + e] = static_cast<float>(acc);
    }
    expect_bits_equal(values(block.forward(f32({rows, E}, x))), expected, "output");
}

INSTANTIATE_TEST_SUITE_P(AllIsas, FeedForwardIsa, all_isa_paths, isa_test_name);

// The loss is g·y computed wholly in double from one packed point. Its central differences must
// match every gradient within 1e-5.
TEST(FeedForward, GradientsMatchCentralDifferences) {
    const size_t R = 3, E = 3, H = 4;
    FeedForward block(E, H, true);
    set_values(block.input_bias(), 61, 0.5f);
    set_values(block.output_bias(), 62, 0.5f);
    Tensor x = random_f32({R, E}, 63, 2.0f);
    x.requires_grad_(true);
    const Tensor g = random_f32({R, E}, 64);
    block.forward(x).backward(g);

    // point = x, W1, b1, W2, b2
    std::vector<double> point;
    for (const Tensor* t : {&x, &block.input_weight(), &block.input_bias(), &block.output_weight(),
                            &block.output_bias()}) {
        for (double v : widen(values(*t))) point.push_back(v);
    }
    const std::vector<float> gv = values(g);
    // The flat point is unpacked in packing order: x has R·E = 9 values, W1 12, b1 4, W2 12 and b2
    // 3, for 40 in all.
    auto loss = [&](const std::vector<double>& p) {
        const double* xs = p.data();
        const double* w1 = xs + R * E;
        const double* b1 = w1 + E * H;
        const double* w2 = b1 + H;
        const double* b2 = w2 + H * E;
        double total = 0.0;
        for (size_t r = 0; r < R; ++r) {
            std::vector<double> hidden(H);
            for (size_t k = 0; k < H; ++k) {
                double z = b1[k];
                for (size_t i = 0; i < E; ++i) z += xs[r * E + i] * w1[i * H + k];
                hidden[k] = reference_gelu(z);
            }
            for (size_t e = 0; e < E; ++e) {
                double y = b2[e];
                for (size_t k = 0; k < H; ++k) y += hidden[k] * w2[k * E + e];
                total += gv[r * E + e] * y;
            }
        }
        return total;
    };
    const std::vector<double> fd = central_differences(loss, point);
    // at walks the same order to slice fd into the part for each tensor.
    size_t at = 0;
    for (const Tensor* t : {&x, &block.input_weight(), &block.input_bias(), &block.output_weight(),
                            &block.output_bias()}) {
        const size_t n = t->numel();
        expect_close(values(t->grad()), {fd.begin() + at, fd.begin() + at + n}, 1e-5,
                     "gradient block at " + std::to_string(at));
        at += n;
    }
}

TEST(FeedForward, WithoutBiasNoBiasGradientAndFiveInputs) {
    FeedForward block(3, 4, false);
    const Tensor x = random_f32({2, 3}, 71);
    Tensor y = block.forward(x);
    ASSERT_TRUE(y.requires_grad());
    const auto node = y.grad_state()->grad_fn;
    // Even without bias the node has five inputs; slots 2 and 4 are empty. x does not require
    // gradients, so only the two weights receive them.
    ASSERT_EQ(node->inputs.size(), 5u);
    EXPECT_TRUE(node->inputs[2].empty());
    EXPECT_TRUE(node->inputs[4].empty());
    y.backward(random_f32({2, 3}, 72));
    EXPECT_TRUE(block.input_weight().has_grad());
    EXPECT_TRUE(block.output_weight().has_grad());
    EXPECT_FALSE(x.has_grad());
    EXPECT_FALSE(block.input_bias().has_grad());
}

TEST(FeedForward, BackwardChecksGradient) {
    FeedForward block(3, 4, true);
    const Tensor y = block.forward(random_f32({2, 3}, 81));
    const auto node = y.grad_state()->grad_fn;
    expect_error<std::runtime_error>(
        [&] {
            // The Float64 gradient also has the wrong shape, yet the dtype is reported first; the
            // Float32 [3, 2] gradient then fails on shape.
            node->backward(Tensor::zeros({3, 3}, DType::Float64, Device::cpu()));
        },
        "FeedForward backward: gradient must be Float32");
    expect_error<std::runtime_error>(
        [&] {
            node->backward(random_f32({3, 2}, 1));
        },
        "FeedForward backward: gradient shape mismatch");
    // A rejected gradient must leave no gradient on the weights.
    EXPECT_FALSE(block.input_weight().has_grad());
}

}  // namespace
}  // namespace dakro
