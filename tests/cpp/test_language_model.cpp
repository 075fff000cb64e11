/*
 * Tests LanguageModel: constructor checks that report the first member to refuse its size, the
 * order of forward's input checks, and the fixed order of parameters(). It also checks that one
 * sequence gives the bits of row zero of a batch of one, and that changing a token leaves every
 * earlier position's logits bit-identical. The remaining tests check that a training step gives
 * the same bits across models, runs and instruction-set paths, and that every parameter gradient
 * agrees with central differences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ops.h"
#include "nn/cross_entropy_loss.h"
#include "nn/language_model.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// The fields are passed to the constructor in this order, followed by the bias flag.
struct Sizes {
    size_t V, S, E, H, F, L;
    std::string message;
};

// The messages show the members check their sizes in this order: the embedding (vocabulary, then
// width), positional encoding, and then the decoder (heads, hidden width, layers, divisibility).
// With all sizes zero, the vocabulary is reported; with max_seq_len 0 but a valid width, the
// positional encoding is reported.
TEST(LanguageModel, ConstructorReportsTheFirstMemberThatRefuses) {
    const std::vector<Sizes> cases = {
        {0, 0, 0, 0, 0, 0, "Embedding: vocab_size must be greater than zero"},
        {10, 4, 0, 0, 0, 0, "Embedding: embedding_dim must be greater than zero"},
        {10, 0, 8, 2, 16, 1, "PositionalEncoding: max_seq_len must be greater than zero"},
        {10, 4, 8, 0, 0, 0, "TransformerDecoder: num_heads must be greater than zero"},
        {10, 4, 8, 2, 0, 0, "TransformerDecoder: hidden_dim must be greater than zero"},
        {10, 4, 8, 2, 16, 0, "TransformerDecoder: num_layers must be greater than zero"},
        {10, 4, 8, 3, 16, 1, "TransformerDecoder: embed_dim must be divisible by num_heads"},
    };
    for (const Sizes& c : cases) {
        expect_error<std::invalid_argument>(
            [&] { LanguageModel(c.V, c.S, c.E, c.H, c.F, c.L, true); }, c.message);
    }
}

// Rank is checked before dtype, so Int64 and Float32 [2, 3, 4] inputs give the same message. The
// sequence limit raises std::out_of_range rather than runtime_error, and token range is checked
// last, by the embedding.
TEST(LanguageModel, ForwardChecksInOrder) {
    const LanguageModel model(10, 4, 8, 2, 16, 1, true);
    const std::string p = "LanguageModel::forward: ";
    expect_error<std::runtime_error>(
        [&] {
            model.forward(Tensor::zeros({2, 3, 4}, DType::Int64, Device::cpu()));
        },
        p + "input must be 1D [seq] or 2D [batch, seq]");
    expect_error<std::runtime_error>(
        [&] {
            model.forward(Tensor::zeros({2, 3, 4}, DType::Float32, Device::cpu()));
        },
        p + "input must be 1D [seq] or 2D [batch, seq]");
    expect_error<std::runtime_error>([&] { model.forward(random_f32({3}, 1)); },
                                     p + "input must use Int32 or Int64 token IDs");
    expect_error<std::runtime_error>(
        [&] {
            model.forward(Tensor::zeros({1, 0}, DType::Int64, Device::cpu()));
        },
        p + "sequence length must be greater than zero");
    expect_error<std::out_of_range>(
        [&] { model.forward(Tensor::zeros({5}, DType::Int32, Device::cpu())); },
        p + "sequence length 5 exceeds max_seq_len 4");
    // Length 4 equals max_seq_len and is accepted, giving [batch, seq, vocab] = [2, 4, 10].
    EXPECT_EQ(model.forward(Tensor::zeros({2, 4}, DType::Int32, Device::cpu())).shape(),
              Shape({2, 4, 10}));
    expect_error<std::out_of_range>(
        [&] {
            // Token 10 equals the vocabulary size, one past the last valid index.
            model.forward(i64({2}, {3, 10}));
        },
        "Embedding: token index is outside vocabulary");
}

// The order is embedding weight, each layer's parameters in turn, head weight, then head bias.
// With two layers, that gives 3 + 32 = 35 tensors with bias and 2 + 20 = 22 without.
TEST(LanguageModel, ParametersInTheFixedOrder) {
    for (bool bias : {true, false}) {
        LanguageModel model(10, 8, 4, 2, 8, 2, bias);
        const std::vector<Tensor*> params = model.parameters();
        ASSERT_EQ(params.size(), bias ? 3u + 16u * 2 : 2u + 10u * 2);
        std::vector<Tensor*> expected = {&model.embedding().weight()};
        for (size_t l = 0; l < 2; ++l) {
            const std::vector<Tensor*> layer = model.decoder().layer(l).parameters();
            expected.insert(expected.end(), layer.begin(), layer.end());
        }
        expected.push_back(&model.lm_head().weight());
        if (bias) expected.push_back(&model.lm_head().bias());
        EXPECT_EQ(params, expected);
        EXPECT_EQ(params.front()->shape(), Shape({10, 4}));
        // Without bias the last tensor is the head weight, stored as [embed_dim, vocab] = [4, 10].
        EXPECT_EQ(params.back()->shape(), bias ? Shape({10}) : Shape({4, 10}));
        EXPECT_EQ(model.vocab_size() + model.max_seq_len() + model.embed_dim() + model.num_heads() +
                      model.hidden_dim() + model.num_layers(),
                  10u + 8 + 4 + 2 + 8 + 2);
        EXPECT_EQ(model.has_bias(), bias);
    }
}

// A rank-1 input gives [seq, vocab], and its bits equal those of the [1, 5] batch.
TEST(LanguageModel, SequenceIsRowZeroOfABatchOfOne) {
    const LanguageModel model(11, 6, 6, 3, 10, 2, true);
    const std::vector<int64_t> ids = {3, 1, 4, 1, 5};
    const Tensor single = model.forward(i64({5}, ids));
    EXPECT_EQ(single.shape(), Shape({5, 11}));
    EXPECT_SAME_BITS(values(single), values(model.forward(i64({1, 5}, ids))));
}

TEST(LanguageModel, ChangingTokenKLeavesEarlierLogitsBitIdentical) {
    const LanguageModel model(11, 6, 6, 3, 10, 2, true);
    const std::vector<int64_t> ids = {3, 1, 4, 1, 5, 9};
    const std::vector<float> base = values(model.forward(i64({6}, ids)));
    for (size_t k = 0; k < ids.size(); ++k) {
        std::vector<int64_t> changed = ids;
        // Adding 5 modulo 11 always gives a different token, so for k = 0, token 3 becomes 8.
        changed[k] = (ids[k] + 5) % 11;
        const std::vector<float> other = values(model.forward(i64({6}, changed)));
        // The first k * 11 logits are positions 0 to k - 1, which must not change; position k's
        // row must change.
        EXPECT_SAME_BITS(std::vector<float>(other.begin(), other.begin() + k * 11),
                         std::vector<float>(base.begin(), base.begin() + k * 11))
            << "token " << k;
        EXPECT_NE(std::vector<float>(other.begin() + k * 11, other.begin() + (k + 1) * 11),
                  std::vector<float>(base.begin() + k * 11, base.begin() + (k + 1) * 11));
    }
}

// Logits and every gradient of one training step, as bits.
std::vector<std::vector<uint32_t>> step_bits(LanguageModel& model) {
    const Tensor input = i64({2, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0});
    // The -100 at position 4 matches the ignore index given to the loss, so that position adds
    // nothing.
    const Tensor targets = i64({2, 5}, {2, 3, 4, 5, -100, 7, 8, 9, 0, 1});
    const Tensor logits = model.forward(input);
    CrossEntropyLoss(-100, true).forward(logits, targets).backward();
    std::vector<std::vector<uint32_t>> out = {bits(values(logits))};
    for (Tensor* p : model.parameters()) {
        out.push_back(bits(values(p->grad())));
        // Clearing each gradient after reading it means the next call compares fresh gradients
        // rather than accumulated sums.
        p->zero_grad();
    }
    return out;
}

TEST_P(IsaTest, TwoModelsAndTwoRunsGiveTheSameBits) {
    LanguageModel a(10, 6, 8, 2, 12, 2, true), b(10, 6, 8, 2, 12, 2, true);
    const auto first = step_bits(a);
    EXPECT_EQ(step_bits(a), first);
    // A model built separately with the same sizes must give the same bits, so initialization
    // depends only on the arguments.
    EXPECT_EQ(step_bits(b), first);
    // The same bits on every instruction-set path.
    cpu::limit(cpu::Isa::Scalar);
    EXPECT_EQ(step_bits(a), first);
}

INSTANTIATE_TEST_SUITE_P(AllIsas, IsaTest, all_isa_paths, isa_test_name);

TEST(LanguageModel, EveryParameterGradientMatchesCentralDifferences) {
    LanguageModel model(7, 5, 4, 2, 6, 2, true);
    uint32_t seed = 200;
    for (Tensor* p : model.parameters()) {
        // Only one-dimensional parameters are shifted, by random offsets at scale 0.3, so that
        // biases and norm weights move off their start values.
        if (p->ndim() == 1) {
            const std::vector<float> v = random_values(p->numel(), seed++, 0.3f);
            float* d = p->data_as<float>();
            for (size_t i = 0; i < v.size(); ++i) d[i] = d[i] + v[i];
        }
    }
    const Tensor input = i64({2, 4}, {1, 2, 3, 4, 6, 5, 0, 1});
    const Tensor targets = i64({2, 4}, {2, 3, -100, 5, 5, 0, 1, 2});
    const CrossEntropyLoss loss_fn(-100, true);
    loss_fn.forward(model.forward(input), targets).backward();
    auto loss = [&] {
        return double(loss_fn.forward(model.forward(input), targets).data_as<float>()[0]);
    };
    const std::vector<Tensor*> params = model.parameters();
    for (size_t k = 0; k < params.size(); ++k) {
        const std::vector<double> fd = engine_differences(*params[k], loss);
        const std::vector<float> g = values(params[k]->grad());
        for (size_t i = 0; i < fd.size(); ++i) {
            // The tolerance is 2e-3 plus 1% of the difference: for fd = 0.5 it allows 0.007.
            EXPECT_NEAR(g[i], fd[i], 2e-3 + 1e-2 * std::fabs(fd[i]))
                << "parameter " << k << " at " << i;
        }
    }
}

}  // namespace
}  // namespace dakro
