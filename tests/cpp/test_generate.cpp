/*
 * Tests generate(): the order of its argument checks, greedy choice, temperature sampling matched
 * against a written-out sampler, the fallback when weights have no finite sum, stopping rules,
 * Int32 prompts and interrupts. FixedLogits zeroes the output weight so that every position's
 * logits are exactly a chosen bias, which makes each step's choice predictable. Other tests
 * rebuild the expected sequence step by step from model.forward.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "test_support.h"
#include "train/generate.h"

namespace dakro {
namespace {

using namespace dakro::testing;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
// These match the vocabulary size and maximum sequence length that every LanguageModel here is
// built with.
constexpr size_t V = 7;
constexpr size_t max_len = 8;

// The shaped overload builds 2D or empty prompts, such as {1, 0} or {0, 3}.
Tensor ids(const std::vector<int64_t>& v, const Shape& shape) { return i64(shape, v); }
Tensor ids(const std::vector<int64_t>& v) { return i64({v.size()}, v); }

std::vector<int64_t> tokens(const Tensor& t) {
    EXPECT_EQ(t.dtype(), DType::Int64);
    EXPECT_EQ(t.ndim(), 1u);
    const int64_t* p = t.data_as<int64_t>();
    return std::vector<int64_t>(p, p + t.numel());
}

// A temperature of 0 selects greedy decoding; an eos of -1 never matches a token, so by default
// nothing stops early.
GenerationConfig settings(uint64_t max_new, float temperature = 0.0f, int64_t eos = -1,
                          bool stop = true) {
    GenerationConfig c;
    c.max_new_tokens = max_new;
    c.temperature = temperature;
    c.eos_token_id = eos;
    c.stop_on_eos = stop;
    return c;
}

// A model whose logits are `bias` at every position: the output weight is zero.
struct FixedLogits {
    // With the weight zeroed, the head's output is its bias whatever the input, so the next token
    // depends only on `bias`. The copy writes bias.size() floats, so callers pass exactly V.
    explicit FixedLogits(const std::vector<float>& bias) : model(V, max_len, 4, 2, 8, 1, true) {
        Tensor& w = model.lm_head().weight();
        std::fill(w.data_as<float>(), w.data_as<float>() + w.numel(), 0.0f);
        std::copy(bias.begin(), bias.end(), model.lm_head().bias().data_as<float>());
    }
    LanguageModel model;
};

TEST(Generate, ChecksComeInOrderBeforeAnyForwardPass) {
    const LanguageModel model(V, max_len, 4, 2, 8, 1, true);
    const Tensor f32 = Tensor::zeros({3}, DType::Float32, Device::cpu());
    const Tensor nine = ids({1, 2, 3, 4, 5, 6, 0, 1, 2});
    // Most cases pair a bad prompt with a temperature that is itself invalid (NaN or -1), so the
    // prompt error being reported shows that the prompt is checked first.
    const struct {
        Tensor prompt;
        float temperature;
        std::string message;
    } runtime_cases[] = {
        {Tensor(), nan, "generate: prompt must be 1D or 2D"},
        {Tensor::zeros({1, 1, 3}, DType::Int64, Device::cpu()), 0.0f,
         "generate: prompt must be 1D or 2D"},
        {f32, nan, "generate: prompt must use Int32 or Int64"},
        {Tensor::zeros({3}, DType::Int16, Device::cpu()), 0.0f,
         "generate: prompt must use Int32 or Int64"},
        {ids({}), nan, "generate: prompt cannot be empty"},
        {ids({}, {1, 0}), -1.0f, "generate: prompt cannot be empty"},
        {ids({}, {0, 3}), 0.0f, "generate: prompt cannot be empty"},
        {ids({1, 2, 3, 4, 5, 6}, {2, 3}), nan, "generate: batch size must be one"},
    };
    for (const auto& c : runtime_cases) {
        expect_error<std::runtime_error>(
            [&] { generate(model, c.prompt, settings(4, c.temperature)); }, c.message);
    }
    // -1e-45 rounds to the smallest negative subnormal float, and it is refused like any other
    // negative value.
    for (float t : {-0.5f, -1e-45f, inf, -inf, nan}) {
        expect_error<std::invalid_argument>([&] { generate(model, nine, settings(4, t)); },
                                            "generate: invalid temperature");
    }
    // The prompt has nine tokens against max_seq_len 8; it fails only after the temperature, 0,
    // has passed.
    expect_error<std::out_of_range>([&] { generate(model, nine, settings(4)); },
                                    "generate: prompt exceeds max_seq_len");
    // Failures of the forward pass arrive unchanged.
    expect_error<std::out_of_range>(
        [&] {
            // Token 9 is at least V, which is 7; it passes every prompt check and fails in the
            // embedding.
            generate(model, ids({1, 9}), settings(4));
        },
        "Embedding: token index is outside vocabulary");
}

TEST(Generate, GreedyTakesTheFirstLargestLogit) {
    // Indices 2 and 4 both hold 5.0, and greedy picks 2; the expected three 2s show that -0.0
    // counts as greedy too.
    FixedLogits fixed({0.0f, 1.0f, 5.0f, 2.0f, 5.0f, 0.0f, -inf});
    for (float zero : {0.0f, -0.0f}) {
        EXPECT_EQ(tokens(generate(fixed.model, ids({1, 2, 3}), settings(3, zero))),
                  (std::vector<int64_t>{1, 2, 3, 2, 2, 2}));
    }
    FixedLogits all_equal(std::vector<float>(V, 0.25f));
    // With all logits equal, the first index, 0, wins.
    EXPECT_EQ(tokens(generate(all_equal.model, ids({6}), settings(2))),
              (std::vector<int64_t>{6, 0, 0}));
    // A NaN is never larger, and the scan goes on past it.
    FixedLogits with_nan({1.0f, nan, 3.0f, 3.0f, 0.0f, 0.0f, 0.0f});
    // The NaN at index 1 does not stop the scan, and the tie at indices 2 and 3 goes to 2.
    EXPECT_EQ(tokens(generate(with_nan.model, ids({0}), settings(1))),
              (std::vector<int64_t>{0, 2}));
}

TEST(Generate, GreedyReadsTheLastRowOfAFullPassEveryStep) {
    const LanguageModel model(V, max_len, 4, 2, 8, 1, true);
    std::vector<int64_t> seq = {3, 1, 4};
    const std::vector<int64_t> out = tokens(generate(model, ids(seq), settings(4)));
    for (size_t step = 0; step < 4; ++step) {
        const Tensor logits = model.forward(ids(seq));
        // Logits are laid out row per position, so row seq.size()-1 starts at that index times V;
        // for {3,1,4} that is offset 14.
        const float* last = logits.data_as<float>() + (seq.size() - 1) * V;
        int64_t best = 0;
        for (size_t j = 1; j < V; ++j) {
            // A strict > keeps the first of equal maxima, the same tie rule the greedy test
            // checks.
            if (last[j] > last[best]) best = static_cast<int64_t>(j);
        }
        seq.push_back(best);
    }
    EXPECT_EQ(out, seq);
}

// The sampler written out: one generator output per token, seeded afresh for the call.
std::vector<int64_t> reference_samples(const std::vector<float>& x, float T, size_t n) {
    std::mt19937 gen(0x44414B52);
    std::vector<int64_t> out;
    for (size_t k = 0; k < n; ++k) {
        std::vector<float> y(V), p(V);
        for (size_t j = 0; j < V; ++j) y[j] = x[j] / T;
        float top = y[0];
        for (size_t j = 1; j < V; ++j) top = y[j] > top ? y[j] : top;
        double S = 0.0;
        for (size_t j = 0; j < V; ++j) {
            const double e = std::exp(double(y[j] - top));
            p[j] = static_cast<float>(e);
            S = S + e;
        }
        // Scaling a 32-bit output by 2^-32 gives u in [0,1).
        const float u = std::ldexp(static_cast<float>(gen()), -32);
        const float w = std::fma(static_cast<float>(S), u, 0.0f);
        float t = 0.0f;
        // If float rounding leaves w above the final running sum, the last token is taken.
        int64_t token = V - 1;
        for (size_t j = 0; j < V; ++j) {
            t = t + p[j];
            if (w <= t) {
                token = static_cast<int64_t>(j);
                break;
            }
        }
        out.push_back(token);
    }
    return out;
}

TEST(Generate, SamplingDrawsOnceEveryTokenFromAFreshGenerator) {
    const std::vector<float> x = {0.5f, -1.0f, 2.0f, 0.0f, 1.5f, -0.25f, 1.0f};
    FixedLogits fixed(x);
    std::vector<std::vector<int64_t>> seen;
    for (float T : {0.3f, 1.0f, 2.5f, 40.0f}) {
        const std::vector<int64_t> got = tokens(generate(fixed.model, ids({5}), settings(7, T)));
        std::vector<int64_t> want = {5};
        for (int64_t token : reference_samples(x, T, 7)) want.push_back(token);
        EXPECT_EQ(got, want) << T;
        // A second call gives the same tokens, so the generator is seeded again on each call
        // rather than carried over.
        EXPECT_EQ(tokens(generate(fixed.model, ids({5}), settings(7, T))), got) << T;
        seen.push_back(got);
    }
    // At T 0.3 the draw favours the largest logit, while at 40 it is nearly uniform, so the two
    // sequences differ.
    EXPECT_NE(seen[0], seen[3]);  // the temperature shapes the draw
}

TEST(Generate, WeightsWithoutAFiniteSumFallBackToGreedyWithoutADraw) {
    // x / T overflows, so the shifted exponentials are NaN.
    FixedLogits fixed({1e38f, 3e38f, -3e38f, 0.0f, 2e38f, 0.0f, 0.0f});
    // With T 1e-3, 3e38 / 1e-3 becomes inf, so the maximum is inf and inf - inf is NaN. Greedy
    // then picks index 1, the largest raw logit.
    EXPECT_EQ(tokens(generate(fixed.model, ids({0}), settings(3, 1e-3f))),
              (std::vector<int64_t>{0, 1, 1, 1}));
}

TEST(Generate, StopsAtTheEndTokenOrAtMaxSeqLen) {
    FixedLogits fixed({0.0f, 1.0f, 5.0f, 2.0f, 0.0f, 0.0f, 0.0f});  // greedy: always 2
    const struct {
        std::vector<int64_t> prompt;
        GenerationConfig config;
        std::vector<int64_t> expected;
    } cases[] = {
        {{1, 1}, settings(4, 0.0f, 2, true), {1, 1, 2}},
        {{1, 1}, settings(4, 0.0f, 2, false), {1, 1, 2, 2, 2, 2}},
        {{1, 1}, settings(4, 0.0f, -1, true), {1, 1, 2, 2, 2, 2}},
        {{1, 1}, settings(4, 0.0f, 3, true), {1, 1, 2, 2, 2, 2}},
        {{1, 2, 3, 4, 5}, settings(10), {1, 2, 3, 4, 5, 2, 2, 2}},
        {{1}, settings(32), {1, 2, 2, 2, 2, 2, 2, 2}},
        {{4}, settings(0), {4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokens(generate(fixed.model, ids(c.prompt), c.config)), c.expected);
    }
    // With nothing to add there is no forward pass, which would refuse token 9.
    const std::vector<int64_t> full = {9, 1, 2, 3, 4, 5, 6, 0};
    // Eight tokens already fill max_seq_len, so no forward pass runs and the invalid token 9 is
    // never checked.
    EXPECT_EQ(tokens(generate(fixed.model, ids(full), settings(5))), full);
    EXPECT_EQ(tokens(generate(fixed.model, ids({9, 9}), settings(0))),
              (std::vector<int64_t>{9, 9}));
}

TEST(Generate, Int32RowPromptGivesAnInt64Sequence) {
    FixedLogits fixed({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f});
    Tensor prompt({1, 3}, DType::Int32, Device::cpu());
    const int32_t values[] = {6, 0, 3};
    std::copy(values, values + 3, prompt.data_as<int32_t>());
    // The [1, 3] Int32 prompt is read as one row and widened. The output is 1D Int64 of length 5,
    // and the prompt itself stays unchanged.
    const Tensor out = generate(fixed.model, prompt, settings(2));
    EXPECT_EQ(out.shape(), Shape({5}));
    EXPECT_EQ(tokens(out), (std::vector<int64_t>{6, 0, 3, 5, 5}));
    EXPECT_EQ(prompt.data_as<int32_t>()[0], 6);
}

TEST(Generate, AnInterruptStopsAtTheNextToken) {
    const LanguageModel model(V, max_len, 4, 2, 8, 1, true);
    {
        const CountingInterrupt interrupt;
        EXPECT_EQ(generate(model, ids({1, 2}), settings(4)).numel(), 6u);
        // Four tokens asked for and four checks seen: one check per token.
        EXPECT_EQ(CountingInterrupt::seen(), 4u);  // one check before every token
        generate(model, ids({1, 2, 3, 4, 5, 6, 0, 1}), settings(4));  // already at max_seq_len
        // A prompt already at max_seq_len makes no check, so the count stays at 4.
        EXPECT_EQ(CountingInterrupt::seen(), 4u);
    }
    // The inner block ends the first counter before this one is made, and this one's count starts
    // afresh. The sampled run stops with "interrupted" after three checks.
    const CountingInterrupt interrupt(2);
    expect_error<std::runtime_error>(
        [&] {
            generate(model, ids({1, 2}), settings(4, 0.5f));
        },
        "interrupted");
    EXPECT_EQ(CountingInterrupt::seen(), 3u);
}

}  // namespace
}  // namespace dakro
