/*
 * Checks the decoder layer and the stack built from it: the order of constructor and forward
 * checks, the layer's settings, the fixed order of its parameters, and how the stack chains its
 * layers and concatenates their parameters. A layer's parameter list is attention, then
 * feed-forward, then the two norms. The stack's list is each layer's list back to back. The last
 * test seeds backward with a fixed gradient and compares every gradient with finite differences of
 * a matching dot-product loss.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ops.h"
#include "nn/transformer_decoder.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// Each row makes every earlier argument valid, so it shows which check fires next. For example,
// {8, 3, 16, 2} passes all four positivity checks and only then fails because 8 % 3 is 2.
TEST(TransformerDecoder, ConstructorChecksInOrder) {
    const std::string p = "TransformerDecoder: ";
    struct Case {
        size_t E, H, F, L;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 0, p + "embed_dim must be greater than zero"},
        {8, 0, 0, 0, p + "num_heads must be greater than zero"},
        {8, 3, 0, 0, p + "hidden_dim must be greater than zero"},
        {8, 3, 16, 0, p + "num_layers must be greater than zero"},
        {8, 3, 16, 2, p + "embed_dim must be divisible by num_heads"},
    };
    for (const Case& c : cases) {
        // The temporary is built only so that its constructor throws; the final argument is true
        // in every case.
        expect_error<std::invalid_argument>([&] { TransformerDecoder(c.E, c.H, c.F, c.L, true); },
                                            c.message);
    }
}

// Each message carries a member's prefix, so attention reports first and feed-forward after it.
// With (8, 2, 0), attention accepts the sizes and FeedForward reports the zero hidden size.
TEST(TransformerDecoderLayer, ReportsTheFirstMemberThatRefuses) {
    const std::string mha = "MultiHeadAttention: ";
    expect_error<std::invalid_argument>([] { TransformerDecoderLayer(0, 0, 0, true); },
                                        mha + "embed_dim must be greater than zero");
    expect_error<std::invalid_argument>([] { TransformerDecoderLayer(8, 0, 0, true); },
                                        mha + "num_heads must be greater than zero");
    expect_error<std::invalid_argument>([] { TransformerDecoderLayer(8, 3, 0, true); },
                                        mha + "embed_dim must be divisible by num_heads");
    expect_error<std::invalid_argument>([] { TransformerDecoderLayer(8, 2, 0, true); },
                                        "FeedForward: hidden_dim must be greater than zero");
}

TEST(TransformerDecoderLayer, MembersAndSettings) {
    // A false fourth argument turns bias off, yet is_causal() stays true, so that flag does not
    // control causality.
    const TransformerDecoderLayer layer(8, 2, 16, false);
    EXPECT_TRUE(layer.is_causal());
    EXPECT_EQ(layer.self_attention().num_heads(), 2u);
    EXPECT_FALSE(layer.self_attention().has_bias());
    EXPECT_EQ(layer.feed_forward().hidden_dim(), 16u);
    // Epsilon is compared as its exact bit pattern, so any change to it fails; both norms must
    // hold the same value.
    EXPECT_EQ(std::bit_cast<uint32_t>(layer.norm1().eps()), 0x3727C5ACu);
    EXPECT_EQ(std::bit_cast<uint32_t>(layer.norm2().eps()), 0x3727C5ACu);
}

// The expected list follows the order parameters() must return. It is the four attention weights,
// the attention biases if any, the two feed-forward weights, their biases if any, then norm1's and
// norm2's weight and bias. Pointers are compared, so identity matters and not just values. With
// bias that is 4+4+2+2+4 = 16; without it, 4+2+4 = 10.
TEST(TransformerDecoderLayer, ParametersInTheFixedOrder) {
    for (bool bias : {true, false}) {
        TransformerDecoderLayer layer(4, 2, 6, bias);
        MultiHeadAttention& a = layer.self_attention();
        FeedForward& f = layer.feed_forward();
        std::vector<Tensor*> expected = {&a.q_weight(), &a.k_weight(), &a.v_weight(),
                                         &a.out_weight()};
        if (bias)
            expected.insert(expected.end(), {&a.q_bias(), &a.k_bias(), &a.v_bias(), &a.out_bias()});
        expected.insert(expected.end(), {&f.input_weight(), &f.output_weight()});
        if (bias) expected.insert(expected.end(), {&f.input_bias(), &f.output_bias()});
        expected.insert(expected.end(), {&layer.norm1().weight(), &layer.norm1().bias(),
                                         &layer.norm2().weight(), &layer.norm2().bias()});
        EXPECT_EQ(layer.parameters(), expected);
        EXPECT_EQ(layer.parameters().size(), bias ? 16u : 10u);
    }
}

TEST(TransformerDecoder, LayersStartAlikeAndParametersConcatenate) {
    TransformerDecoder stack(4, 2, 6, 2, true);
    // Two equally sized layers start with bit-identical weights, so a layer's initial values do
    // not depend on its position in the stack.
    EXPECT_SAME_BITS(values(stack.layer(0).self_attention().q_weight()),
                     values(stack.layer(1).self_attention().q_weight()));
    const std::vector<Tensor*> all = stack.parameters();
    // 32 is two layers of 16 parameters each, because bias is on; the two halves must equal each
    // layer's own list.
    ASSERT_EQ(all.size(), 32u);
    const std::vector<Tensor*> first = stack.layer(0).parameters();
    const std::vector<Tensor*> second = stack.layer(1).parameters();
    EXPECT_EQ(std::vector<Tensor*>(all.begin(), all.begin() + 16), first);
    EXPECT_EQ(std::vector<Tensor*>(all.begin() + 16, all.end()), second);
    // Both the mutable and the const overload of layer() throw out_of_range naming the index and
    // the layer count.
    expect_error<std::out_of_range>([&] { stack.layer(2); },
                                    "TransformerDecoder::layer: index 2 out of range for 2 layers");
    const TransformerDecoder& constant = stack;
    expect_error<std::out_of_range>([&] { constant.layer(5); },
                                    "TransformerDecoder::layer: index 5 out of range for 2 layers");
}

// The same checks run against a one-layer stack and against a bare layer, each under its own
// prefix. Rank comes first (rank-1 Int64 fails on rank, not dtype), then dtype, then the last
// dimension, then a zero sequence length.
TEST(TransformerDecoder, ForwardChecksInOrder) {
    const TransformerDecoder stack(8, 2, 16, 1, true);
    const TransformerDecoderLayer layer(8, 2, 16, true);
    for (const bool whole_stack : {true, false}) {
        const std::string name =
            whole_stack ? "TransformerDecoder::forward" : "TransformerDecoderLayer::forward";
        auto run = [&](const Tensor& x) {
            return whole_stack ? stack.forward(x) : layer.forward(x);
        };
        expect_error<std::runtime_error>(
            [&] { run(Tensor::zeros({8}, DType::Int64, Device::cpu())); },
            name + ": input must be 2D or 3D");
        expect_error<std::runtime_error>(
            [&] {
                run(Tensor::zeros({2, 8}, DType::Int64, Device::cpu()));
            },
            name + ": only Float32 is currently supported");
        expect_error<std::runtime_error>(
            [&] {
                run(random_f32({2, 3}, 1));
            },
            name + ": input last dimension must be 8, got 3 for input shape [2, 3]");
        expect_error<std::runtime_error>(
            [&] {
                run(random_f32({2, 0, 8}, 1));
            },
            name + ": sequence length must be greater than zero");
    }
}

TEST(TransformerDecoder, StackAppliesItsLayersInOrderAndRankTwoIsABatchOfOne) {
    TransformerDecoder stack(6, 3, 10, 2, true);
    // Make the layers differ, so that their order shows.
    float* w = stack.layer(1).feed_forward().output_weight().data_as<float>();
    for (size_t i = 0; i < 60; ++i) w[i] = -w[i];
    const Tensor x = random_f32({5, 6}, 7);
    const Tensor y = stack.forward(x);
    EXPECT_EQ(y.shape(), Shape({5, 6}));
    // The stack's output must match, bit for bit, layer 1 applied to layer 0's output.
    EXPECT_SAME_BITS(values(y), values(stack.layer(1).forward(stack.layer(0).forward(x))));
    // A rank-2 [5, 6] input behaves as a batch of one: reshaping it to [1, 5, 6] gives the same
    // bits, and the rank-2 shape is returned.
    EXPECT_SAME_BITS(values(stack.forward(reshape(x, {1, 5, 6}))), values(y));
}

TEST(TransformerDecoderLayer, GradientsMatchCentralDifferences) {
    TransformerDecoderLayer layer(4, 2, 6, true);
    std::vector<Tensor*> params = layer.parameters();
    uint32_t seed = 100;
    for (Tensor* p : params) {
        // Only rank-1 tensors are shifted, by up to 0.3 with a fresh seed each, so they move off
        // their starting values before the gradients are checked.
        if (p->ndim() == 1) {
            const std::vector<float> v = random_values(p->numel(), seed++, 0.3f);
            float* d = p->data_as<float>();
            for (size_t i = 0; i < v.size(); ++i) d[i] = d[i] + v[i];
        }
    }
    Tensor x = random_f32({2, 3, 4}, 9, 1.5f);
    x.requires_grad_(true);
    const Tensor G = random_f32({2, 3, 4}, 10);
    // Backward is seeded with G, so each tensor's grad is the gradient of sum(G·y), the same
    // quantity loss computes.
    layer.forward(x).backward(G);

    const std::vector<float> gv = values(G);
    auto loss = [&] {
        const std::vector<float> y = values(layer.forward(x));
        double total = 0.0;
        // The sum is taken in double so that finite differences of the loss lose little to
        // rounding.
        for (size_t i = 0; i < y.size(); ++i) total += double(gv[i]) * double(y[i]);
        return total;
    };
    // The input is put first, so "tensor 0" in a failure message is x and tensors 1 onward follow
    // parameters() order.
    params.insert(params.begin(), &x);
    for (size_t k = 0; k < params.size(); ++k) {
        // loss re-runs forward on the tensor's current values, so engine_differences can measure
        // the loss after each change it makes to that tensor.
        const std::vector<double> fd = engine_differences(*params[k], loss);
        const std::vector<float> g = values(params[k]->grad());
        for (size_t i = 0; i < fd.size(); ++i) {
            // The tolerance is 2e-3 absolute plus 1% of the difference; for example, fd = 0.5
            // allows an error of 0.007.
            EXPECT_NEAR(g[i], fd[i], 2e-3 + 1e-2 * std::fabs(fd[i]))
                << "tensor " << k << " at " << i;
        }
    }
}

}  // namespace
}  // namespace dakro
