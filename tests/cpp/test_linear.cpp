/*
 * Checks the Linear layer from construction to backward. It covers the argument checks, the seeded
 * weights and zero bias with their reset, forward input checks and output shapes, and the autograd
 * node's layout. Output and every gradient are compared bit for bit against LinearReference on
 * each ISA path, and separately against central differences of a double-precision loss.
 * Throughout, the weight is read as an [in, out] row-major matrix (w[i * out + k]), so the layer
 * computes y = x W + b over the last input dimension.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/autograd.h"
#include "nn/linear.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// One constructor call: its in and out sizes and the exact message it must throw.
struct CtorCase {
    size_t in, out;
    const char* message;
};

TEST(Linear, ConstructorRejectsZeroSizes) {
    // The {0, 0} case expects the in_features message, so in_features is checked before
    // out_features.
    const std::vector<CtorCase> cases = {
        {0, 5, "Linear: in_features must be greater than zero"},
        {0, 0, "Linear: in_features must be greater than zero"},
        {3, 0, "Linear: out_features must be greater than zero"},
    };
    for (const auto& c : cases) {
        // Constructing the layer alone must throw std::invalid_argument carrying the case's
        // message.
        expect_error<std::invalid_argument>([&] { Linear(c.in, c.out, true); }, c.message);
    }
}

TEST(Linear, InitialWeightsAreTheSeededDraws) {
    // Two independently built modules get identical weights, so each construction starts the
    // seeded sequence afresh rather than continuing a shared one.
    Linear a(4, 3, true), b(4, 3, true);
    // sqrt(6 / 7) equals sqrt(6 / (in + out)) for this 4 by 3 layer.
    const float bound = std::sqrt(6.0f / 7.0f);
    // 12 draws fill the 4 * 3 weight elements in storage order.
    expect_bits_equal(values(a.weight()), reference_draws(0x44414B52, 12, bound), "weight");
    expect_bits_equal(values(b.weight()), values(a.weight()), "second module");
    // Each weight lies within the bound, inclusive.
    for (float w : values(a.weight())) EXPECT_LE(std::fabs(w), bound);
    EXPECT_EQ(values(a.bias()), std::vector<float>(3, 0.0f));
    EXPECT_TRUE(a.weight().requires_grad());
    EXPECT_TRUE(a.bias().requires_grad());

    // Writing one weight and one bias element before reset_parameters shows that reset redraws the
    // same sequence and zeroes the bias, rather than leaving old values.
    a.weight().data_as<float>()[5] = 7.0f;
    a.bias().data_as<float>()[1] = 2.0f;
    a.reset_parameters();
    expect_bits_equal(values(a.weight()), values(b.weight()), "after reset");
    EXPECT_EQ(values(a.bias()), std::vector<float>(3, 0.0f));
}

TEST(Linear, ForwardChecksInput) {
    Linear layer(4, 3, true);
    // A rank-0 tensor has no last dimension to match in_features, so it is rejected first.
    expect_error<std::runtime_error>([&] { layer.forward(f32({}, {1.0f})); },
                                     "Linear::forward: input must have at least 1 dimension");
    expect_error<std::runtime_error>(
        [&] {
            // The shape [2, 4] is valid here, so only the dtype check can fail.
            layer.forward(Tensor::zeros({2, 4}, DType::Int32, Device::cpu()));
        },
        "Linear::forward: currently only Float32 is supported");
    expect_error<std::runtime_error>(
        [&] {
            // The message reports the expected size, the actual size and the whole input shape.
            layer.forward(Tensor::zeros({2, 5}, DType::Float32, Device::cpu()));
        },
        "Linear::forward: input last dimension must be 4, got 5 for input shape [2, 5]");
}

TEST(Linear, OutputShapes) {
    Linear layer(4, 3, true);
    // A rank-1 input keeps its rank: [4] becomes [3].
    EXPECT_EQ(layer.forward(random_f32({4}, 1)).shape(), Shape({3}));
    // A zero-size leading dimension is accepted; the output keeps it and holds no elements.
    const Tensor empty = layer.forward(Tensor::zeros({2, 0, 4}, DType::Float32, Device::cpu()));
    EXPECT_EQ(empty.shape(), Shape({2, 0, 3}));
    EXPECT_EQ(empty.numel(), 0u);
}

// acc = fma(a(t), b(t), acc) for t = 0 .. n - 1, starting from +0.
template <typename A, typename B>
float fma_chain(size_t n, A a, B b) {
    // Starting from +0 makes n = 0 return +0, and keeps the result +0 when every product is -0.
    float acc = 0.0f;
    for (size_t t = 0; t < n; ++t) acc = std::fma(a(t), b(t), acc);
    return acc;
}

// A plain reference of the layer: fused multiply-add chains in ascending order.
struct LinearReference {
    // y and dx are [rows, out] and [rows, in]; dw is [in, out]; db is [out].
    std::vector<float> y, dx, dw, db;

    // x holds rows * in values, w holds in * out, g holds rows * out; b is read only when
    // has_bias, so it may be empty otherwise.
    LinearReference(const std::vector<float>& x, const std::vector<float>& w,
                    const std::vector<float>& b, const std::vector<float>& g, size_t rows,
                    size_t in, size_t out, bool has_bias)
        : y(rows * out), dx(rows * in), dw(in * out), db(out) {
        for (size_t r = 0; r < rows; ++r) {
            for (size_t k = 0; k < out; ++k) {
                // The bias is added after the chain, in one separate rounding, rather than used as
                // the chain's starting value.
                const float acc = fma_chain(
                    in, [&](size_t i) { return x[r * in + i]; },
                    [&](size_t i) { return w[i * out + k]; });
                y[r * out + k] = has_bias ? acc + b[k] : acc;
            }
            for (size_t i = 0; i < in; ++i) {
                // dx = g W^T: for each input feature i, a chain over the output features k.
                dx[r * in + i] = fma_chain(
                    out, [&](size_t k) { return g[r * out + k]; },
                    [&](size_t k) { return w[i * out + k]; });
            }
        }
        for (size_t i = 0; i < in; ++i) {
            for (size_t k = 0; k < out; ++k) {
                // dw = x^T g, summed over rows in ascending order.
                dw[i * out + k] = fma_chain(
                    rows, [&](size_t r) { return x[r * in + i]; },
                    [&](size_t r) { return g[r * out + k]; });
            }
        }
        // The bias gradient uses plain additions, not fma, ascending over rows; with zero rows it
        // stays 0.
        for (size_t k = 0; k < out; ++k) {
            float acc = 0.0f;
            for (size_t r = 0; r < rows; ++r) acc = acc + g[r * out + k];
            db[k] = acc;
        }
    }
};

class LinearIsa : public IsaTest {};

TEST_P(LinearIsa, MatchesPlainLoopsBitForBit) {
    struct Case {
        Shape input;
        size_t out;
        bool has_bias;
    };
    // A rank-3 input with bias, a rank-2 input without bias, and a rank-1 input with a single
    // output.
    const std::vector<Case> cases = {
        {{3, 7, 13}, 19, true},
        {{37, 70}, 45, false},
        {{5}, 1, true},
    };
    for (const auto& c : cases) {
        // For input {3, 7, 13}: in = 13 and rows = 273 / 13 = 21.
        const size_t in = c.input[c.input.ndim() - 1];
        const size_t rows = c.input.numel() / in;
        Linear layer(in, c.out, c.has_bias);
        if (c.has_bias) {
            // A random bias in place of the zero default makes the bias addition visible in the
            // output bits.
            const std::vector<float> b = random_values(c.out, 3);
            std::copy(b.begin(), b.end(), layer.bias().data_as<float>());
        }
        Tensor x = spread_f32(c.input, 1);
        x.requires_grad_(true);
        // The output shape is the input shape with the last dimension replaced, e.g. {3, 7, 13} ->
        // {3, 7, 19}.
        std::vector<size_t> out_dims = c.input.dimensions();
        out_dims.back() = c.out;
        const Tensor g = spread_f32(Shape(out_dims), 2);

        Tensor y = layer.forward(x);
        y.backward(g);
        // The reference reads the parameters after backward; the layer's parameter values are not
        // altered in between.
        const LinearReference ref(values(x), values(layer.weight()),
                                  c.has_bias ? values(layer.bias()) : std::vector<float>(),
                                  values(g), rows, in, c.out, c.has_bias);
        expect_bits_equal(values(y), ref.y, "output");
        expect_bits_equal(values(x.grad()), ref.dx, "input gradient");
        expect_bits_equal(values(layer.weight().grad()), ref.dw, "weight gradient");
        // The bias gradient is compared only when the layer has a bias.
        if (c.has_bias) expect_bits_equal(values(layer.bias().grad()), ref.db, "bias gradient");
    }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, LinearIsa, all_isa_paths, isa_test_name);

TEST(Linear, GradientsMatchCentralDifferences) {
    const size_t rows = 2, in = 3, out = 4;
    Linear layer(in, out, true);
    layer.bias().data_as<float>()[2] = 0.5f;
    Tensor x = random_f32({rows, in}, 4);
    x.requires_grad_(true);
    const Tensor g = random_f32({rows, out}, 5);
    layer.forward(x).backward(g);

    // point = x, then W, then b; loss = sum of G * (x W + b) in double
    std::vector<double> point = widen(values(x));
    for (double v : widen(values(layer.weight()))) point.push_back(v);
    for (double v : widen(values(layer.bias()))) point.push_back(v);
    const std::vector<float> gv = values(g);
    auto loss = [&](const std::vector<double>& p) {
        const double* xs = p.data();
        const double* w = xs + rows * in;
        const double* b = w + in * out;
        double total = 0.0;
        for (size_t r = 0; r < rows; ++r) {
            for (size_t k = 0; k < out; ++k) {
                double y = b[k];
                for (size_t i = 0; i < in; ++i) y += xs[r * in + i] * w[i * out + k];
                total += gv[r * out + k] * y;
            }
        }
        return total;
    };
    // central_differences yields one derivative per point entry, in the point's order, which the
    // slices below rely on.
    const std::vector<double> fd = central_differences(loss, point);
    expect_close(values(x.grad()), {fd.begin(), fd.begin() + rows * in}, 1e-5, "dx");
    expect_close(values(layer.weight().grad()),
                 {fd.begin() + rows * in, fd.begin() + rows * in + in * out}, 1e-5, "dW");
    // The last out entries of the point are the bias.
    expect_close(values(layer.bias().grad()), {fd.end() - out, fd.end()}, 1e-5, "db");
}

TEST(Linear, WithoutBiasTheNodeStillListsThreeInputs) {
    Linear layer(4, 3, false);
    // Without bias, the bias tensor is empty and takes no gradient.
    EXPECT_TRUE(layer.bias().empty());
    EXPECT_FALSE(layer.bias().requires_grad());
    Tensor y = layer.forward(random_f32({2, 4}, 6));
    ASSERT_TRUE(y.requires_grad());
    // The node keeps a fixed three-slot input list of x, W and b; the bias slot holds an empty
    // tensor.
    const auto node = y.grad_state()->grad_fn;
    ASSERT_EQ(node->inputs.size(), 3u);
    EXPECT_TRUE(node->inputs[2].empty());
    y.backward(random_f32({2, 3}, 7));
    EXPECT_TRUE(layer.weight().has_grad());
    // The empty bias slot receives no gradient during backward.
    EXPECT_FALSE(layer.bias().has_grad());
}

TEST(Linear, NoNodeWhenNothingRequiresGradients) {
    // The random input does not require gradients either, so nothing feeding forward does.
    Linear layer(4, 3, true);
    layer.weight().requires_grad_(false);
    layer.bias().requires_grad_(false);
    const Tensor y = layer.forward(random_f32({2, 4}, 8));
    EXPECT_FALSE(y.requires_grad());
    EXPECT_EQ(y.grad_state()->grad_fn, nullptr);
}

TEST(Linear, BackwardUsesParameterValuesOfThatMoment) {
    // The weights are changed between forward and backward. With g = [1] and W of shape [2, 1], dx
    // = g W^T = [w0, w1], so dx = [3, -2] shows that backward reads the weights' current storage.
    Linear layer(2, 1, false);
    Tensor x = f32({1, 2}, {1.0f, 1.0f});
    x.requires_grad_(true);
    Tensor y = layer.forward(x);
    layer.weight().data_as<float>()[0] = 3.0f;
    layer.weight().data_as<float>()[1] = -2.0f;
    y.backward(f32({1, 1}, {1.0f}));
    EXPECT_EQ(values(x.grad()), (std::vector<float>{3.0f, -2.0f}));
}

TEST(Linear, BackwardChecksGradient) {
    struct Case {
        Tensor grad;
        const char* message;
    };
    Linear layer(4, 3, true);
    const Tensor y = layer.forward(random_f32({5, 4}, 9));
    // Cases: a Float64 gradient, a rank-1 gradient against a rank-2 output, a leading size of 2
    // against 5, and 7 output features against 3.
    const std::vector<Case> cases = {
        {Tensor::zeros({5, 3}, DType::Float64, Device::cpu()),
         "Linear backward: gradient must be Float32"},
        {random_f32({15}, 1), "Linear backward: gradient rank mismatch"},
        {random_f32({2, 3}, 1), "Linear backward: gradient leading dimension mismatch"},
        {random_f32({5, 7}, 1), "Linear backward: gradient output feature dimension mismatch"},
    };
    for (const auto& c : cases) {
        // The node's backward is called directly, bypassing Tensor::backward, so the node's own
        // checks are what throw.
        expect_error<std::runtime_error>([&] { y.grad_state()->grad_fn->backward(c.grad); },
                                         c.message);
    }
    // All failing calls leave W without a gradient, so the checks run before anything accumulates.
    EXPECT_FALSE(layer.weight().has_grad());
}

}  // namespace
}  // namespace dakro
