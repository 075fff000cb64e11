/*
 * Tests the SGD and Adam optimizers: which tensors they register, how their constructors and
 * learning-rate setter refuse settings, and that their steps match the update rules of the shared
 * test helpers bit for bit. It also tests how they save and load checkpoint state. The state tests
 * compare a saved block byte for byte with one built by BlockBuilder. They pair a stepped
 * optimizer with a fresh one of other settings over equal parameters, so a load can be checked by
 * saving again and by stepping both. Truncated, unwritable and malformed blocks must fail with
 * fixed messages, and the tests check which fields a failed load has already taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "optimizer_testing.h"
#include "test_support.h"
#include "train/adam.h"
#include "train/sgd.h"

namespace dakro {
namespace {

using namespace dakro::testing;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float tiny = std::numeric_limits<float>::denorm_min();
// A failure on a count or a setting gives the first message, one inside a vector's float data the
// second; the cut tests tell them apart with cut_in_vector_data.
const char* const read_state_failed = "Failed to read optimizer checkpoint state";
const char* const read_vector_failed = "Failed to read optimizer vector";

// Values over several binades, so that any change in a rounding shows in the bits.
std::vector<float> spread(size_t n, uint32_t seed) { return random_values(n, seed, 1.0f, 6); }

// ---- registration ----

TEST(OptimizerRegistration, SameObjectOnceCopiesTwice) {
    SGD sgd(0.5f, 0.0f, 0.0f);
    Tensor w = parameter({1.0f, 2.0f});
    sgd.add_parameter(w);
    // The same tensor added twice is kept once, since the optimizer holds parameters by address.
    sgd.add_parameter(w);
    EXPECT_EQ(sgd.parameter_count(), 1u);

    // A copy shares the storage and the gradient but is a parameter of its own.
    Tensor copy = w;
    // copy has a new address and is appended after w; w is already held and is passed over.
    sgd.add_parameters({&copy, &w});
    EXPECT_EQ(sgd.parameter_count(), 2u);
    EXPECT_EQ(sgd.parameters()[0], &w);
    EXPECT_EQ(sgd.parameters()[1], &copy);

    set_grad(w, {1.0f, -1.0f});
    // Both entries share one storage and one gradient, so lr 0.5 is applied twice: 1 - 0.5 - 0.5 =
    // 0 and 2 + 0.5 + 0.5 = 3.
    sgd.step();
    EXPECT_EQ(values(w), (std::vector<float>{0.0f, 3.0f}));
}

TEST(OptimizerRegistration, RefusesWhatCannotBeUpdated) {
    Tensor absent;
    Tensor no_elements = Tensor::zeros({0}, DType::Float32, Device::cpu());
    no_elements.requires_grad_(true);
    Tensor int64 = Tensor::zeros({2}, DType::Int64, Device::cpu());
    int64.requires_grad_(true);
    Tensor frozen = f32({2}, {1.0f, 2.0f});
    const struct {
        Tensor* t;
        bool invalid_argument;
        const char* message;
    } cases[] = {
        {&absent, true, "Optimizer: parameter tensor is empty"},
        {&no_elements, true, "Optimizer: parameter tensor is empty"},
        {&int64, false, "Optimizer: only Float32 parameters are supported"},
        {&frozen, false, "Optimizer: parameter must require gradients"},
    };
    // An absent or element-free tensor is an invalid argument, while a wrong dtype or a tensor
    // without gradients is a runtime error. A fresh Adam per case shows that nothing is registered
    // after a refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Adam adam(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
        if (c.invalid_argument) {
            expect_error<std::invalid_argument>([&] { adam.add_parameter(*c.t); }, c.message);
        } else {
            expect_error<std::runtime_error>([&] { adam.add_parameter(*c.t); }, c.message);
        }
        EXPECT_EQ(adam.parameter_count(), 0u);
    }
}

TEST(OptimizerRegistration, NullEntryKeepsTheEntriesBeforeIt) {
    SGD sgd(0.1f, 0.0f, 0.0f);
    Tensor a = parameter({1.0f}), b = parameter({2.0f}), c = parameter({3.0f});
    expect_error<std::invalid_argument>(
        [&] {
            // add_parameters is not all-or-nothing: the entries before the null stay registered,
            // and c after it is never reached.
            sgd.add_parameters({&a, &b, nullptr, &c});
        },
        "Optimizer::add_parameters: null parameter");
    EXPECT_EQ(sgd.parameters(), (std::vector<Tensor*>{&a, &b}));
}

// ---- hyper-parameter checks ----

struct SgdCtorCase {
    float lr, momentum, wd;
    const char* message;  // empty: accepted
};

TEST(SgdConstructor, ChecksInOrder) {
    // Where several values are bad, the first check's message is expected, so the order is
    // learning rate, then momentum, then decay. The accepted rows sit at the edges: the smallest
    // subnormal rate, -0 momentum and decay where -tiny is refused, and 0.99999994f, the largest
    // float below 1.
    const std::vector<SgdCtorCase> cases = {
        {tiny, -0.0f, -0.0f, ""},
        {0.1f, 0.99999994f, 0.0f, ""},
        {0.0f, 0.0f, 0.0f, "SGD: learning_rate must be finite and greater than zero"},
        {-0.0f, 0.0f, 0.0f, "SGD: learning_rate must be finite and greater than zero"},
        {inf, 0.0f, 0.0f, "SGD: learning_rate must be finite and greater than zero"},
        {nan, 2.0f, -1.0f, "SGD: learning_rate must be finite and greater than zero"},
        {0.1f, 1.0f, -1.0f, "SGD: momentum must be in [0, 1)"},
        {0.1f, nan, 0.0f, "SGD: momentum must be in [0, 1)"},
        {0.1f, -tiny, 0.0f, "SGD: momentum must be in [0, 1)"},
        {0.1f, 0.5f, -tiny, "SGD: weight_decay must be finite and non-negative"},
        {0.1f, 0.5f, inf, "SGD: weight_decay must be finite and non-negative"},
        {0.1f, 0.5f, nan, "SGD: weight_decay must be finite and non-negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lr) + " " + std::to_string(c.momentum) + " " +
                     std::to_string(c.wd));
        if (*c.message == '\0') {
            const SGD sgd(c.lr, c.momentum, c.wd);
            // Accepted values are stored exactly as given, -0 keeping its sign bit, as the bit
            // comparison shows.
            EXPECT_EQ(
                bits(std::vector<float>{sgd.learning_rate(), sgd.momentum(), sgd.weight_decay()}),
                bits(std::vector<float>{c.lr, c.momentum, c.wd}));
        } else {
            // Builds and drops a temporary; only the throw matters.
            expect_error<std::invalid_argument>([&] { SGD(c.lr, c.momentum, c.wd); }, c.message);
        }
    }
}

struct AdamCtorCase {
    AdamSettings s;
    const char* message;  // empty: accepted
};

TEST(AdamConstructor, ChecksInOrder) {
    // The first row is the lowest accepted corner, with zero betas and -0 decay. In each refused
    // row the earliest bad field decides the message, even where later fields are also bad, giving
    // the order learning rate, beta1, beta2, epsilon, decay.
    const std::vector<AdamCtorCase> cases = {
        {{tiny, 0.0f, -0.0f, tiny, -0.0f}, ""},
        {{0.0f, 1.0f, 1.0f, 0.0f, -1.0f},
         "Adam: learning_rate must be finite and greater than zero"},
        {{nan, 0.9f, 0.999f, 1e-8f, 0.0f},
         "Adam: learning_rate must be finite and greater than zero"},
        {{0.1f, 1.0f, 1.0f, 0.0f, -1.0f}, "Adam: beta1 must be in [0, 1)"},
        {{0.1f, -tiny, 0.5f, 1e-8f, 0.0f}, "Adam: beta1 must be in [0, 1)"},
        {{0.1f, 0.9f, 1.0f, 0.0f, -1.0f}, "Adam: beta2 must be in [0, 1)"},
        {{0.1f, 0.9f, nan, 1e-8f, 0.0f}, "Adam: beta2 must be in [0, 1)"},
        {{0.1f, 0.9f, 0.999f, 0.0f, -1.0f}, "Adam: epsilon must be finite and greater than zero"},
        {{0.1f, 0.9f, 0.999f, inf, 0.0f}, "Adam: epsilon must be finite and greater than zero"},
        {{0.1f, 0.9f, 0.999f, 1e-8f, -1.0f}, "Adam: weight_decay must be finite and non-negative"},
        {{0.1f, 0.9f, 0.999f, 1e-8f, nan}, "Adam: weight_decay must be finite and non-negative"},
    };
    for (const auto& c : cases) {
        const AdamSettings& s = c.s;
        SCOPED_TRACE(c.message);
        if (*c.message == '\0') {
            const Adam adam(s.lr, s.beta1, s.beta2, s.epsilon, s.wd);
            EXPECT_EQ(bits(std::vector<float>{adam.learning_rate(), adam.beta1(), adam.beta2(),
                                              adam.epsilon(), adam.weight_decay()}),
                      bits(std::vector<float>{s.lr, s.beta1, s.beta2, s.epsilon, s.wd}));
            // A new Adam has taken no step.
            EXPECT_EQ(adam.step_count(), 0u);
        } else {
            expect_error<std::invalid_argument>(
                [&] { Adam(s.lr, s.beta1, s.beta2, s.epsilon, s.wd); }, c.message);
        }
    }
}

TEST(LearningRate, SetterKeepsTheOldRateOnRefusal) {
    SGD sgd(0.1f, 0.0f, 0.0f);
    Adam adam(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Optimizer* optimizers[] = {&sgd, &adam};
    // After each refused value both rates are still 0.1, so the setters check before assigning.
    for (float bad : {0.0f, -1.0f, inf, nan}) {
        expect_error<std::invalid_argument>(
            [&] { sgd.set_learning_rate(bad); },
            "SGD::set_learning_rate: value must be finite and greater than zero");
        expect_error<std::invalid_argument>(
            [&] { adam.set_learning_rate(bad); },
            "Adam::set_learning_rate: value must be finite and greater than zero");
        for (const Optimizer* o : optimizers) EXPECT_EQ(o->learning_rate(), 0.1f);
    }
    // The smallest subnormal and 3 are both accepted.
    sgd.set_learning_rate(tiny);
    adam.set_learning_rate(3.0f);
    EXPECT_EQ(sgd.learning_rate(), tiny);
    EXPECT_EQ(adam.learning_rate(), 3.0f);
}

// ---- SGD step ----

TEST(SgdStep, OneRoundingPerWeight) {
    SGD sgd(0.1f, 0.0f, 0.0f);
    Tensor w = parameter({1.0f, 2.0f});
    sgd.add_parameter(w);
    set_grad(w, {0.5f, -1.0f});
    // With lr 0.1 and gradient 0.5, the exact 1 - 0.1f*0.5 rounds once to 0.95f, and 2 + 0.1f*1
    // rounds to 2.1f.
    sgd.step();
    EXPECT_EQ(values(w), (std::vector<float>{0.95f, 2.1f}));
    // The step reads the gradient without clearing it.
    EXPECT_EQ(values(w.grad()), (std::vector<float>{0.5f, -1.0f}));
}

// Several steps over parameters of odd lengths, one of which never has a gradient, against the
// rule written out in the test; the gradients change between steps and one step follows a
// zero_grad, so momentum alone moves the weights.
using SgdRun = ::testing::TestWithParam<std::tuple<float, float>>;

TEST_P(SgdRun, MatchesTheRuleOverSeveralSteps) {
    // A momentum of -0 fails momentum > 0, so the rule runs without a buffer for it as for 0.
    const auto [momentum, wd] = GetParam();
    const float lr = 0.03f;
    SGD sgd(lr, momentum, wd);
    std::vector<std::vector<float>> w = {spread(37, 1), spread(5, 2), spread(3, 3)};
    std::vector<Tensor> params;
    for (const auto& v : w) params.push_back(parameter(v));
    for (Tensor& p : params) sgd.add_parameter(p);
    const std::vector<float> untouched = w[2];
    // Momentum buffers start at zero, one for each parameter that gets gradients.
    std::vector<std::vector<float>> buf = {std::vector<float>(37), std::vector<float>(5)};
    const bool with_momentum = momentum > 0.0f;

    for (uint32_t step = 0; step < 5; ++step) {
        for (size_t k = 0; k < 2; ++k) {
            // The seed differs by step and parameter, so each step brings new gradients.
            std::vector<float> g = spread(w[k].size(), 100 + 10 * step + k);
            if (step == 3) {
                sgd.zero_grad();
                // zero_grad keeps the gradient tensor and fills it with zeros, and the rule is
                // given those zeros.
                EXPECT_TRUE(params[k].has_grad());
                g.assign(g.size(), 0.0f);
            } else {
                set_grad(params[k], g);
            }
            // The expected weights advance before step(), and the assert below stops the run at
            // the first step whose bits diverge.
            expected_sgd(w[k], g, with_momentum ? &buf[k] : nullptr, lr, momentum, wd);
        }
        sgd.step();
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(bits(values(params[k])), bits(w[k])) << "step " << step << " param " << k;
        }
    }
    EXPECT_EQ(bits(values(params[2])), bits(untouched));
    // The third parameter is passed over by every step and is never given a gradient.
    EXPECT_FALSE(params[2].has_grad());
}

INSTANTIATE_TEST_SUITE_P(MomentumAndDecay, SgdRun,
                         ::testing::Combine(::testing::Values(0.0f, -0.0f, 0.9f),
                                            ::testing::Values(0.0f, -0.0f, 0.01f)));

TEST(SgdStep, DecayOfZeroLeavesTheGradientAlone) {
    // fma(0, inf, g) would be NaN and fma(0, 1, -0) would be +0: a zero decay must not run.
    SGD sgd(1.0f, 0.0f, 0.0f);
    Tensor w = parameter({inf, 1.0f});
    sgd.add_parameter(w);
    set_grad(w, {1.0f, -0.0f});
    sgd.step();
    // With lr 1, inf - 1 stays inf and 1 - (-0) stays 1, with unchanged bits.
    EXPECT_EQ(bits(values(w)), bits(std::vector<float>{inf, 1.0f}));
}

TEST(SgdStep, ChecksEveryParameterAndKeepsEarlierUpdates) {
    SGD sgd(1.0f, 0.0f, 0.0f);
    Tensor a = parameter({1.0f}), b = parameter({1.0f});
    sgd.add_parameters({&a, &b});
    set_grad(a, {1.0f});
    set_grad(b, {1.0f});
    // Turning off requires_grad after the gradient is set leaves b with a gradient that the step
    // refuses.
    b.requires_grad_(false);
    expect_error<std::runtime_error>([&] { sgd.step(); },
                                     "Optimizer: parameter must require gradients");
    // The check runs per parameter as the step goes, so a, listed first, was already moved from 1
    // to 0.
    EXPECT_EQ(values(a), std::vector<float>{0.0f});

    b.requires_grad_(true);
    // parameters() hands out the list itself, so a null entry gets past add_parameters' check; the
    // step reports it as a runtime error, not an invalid argument.
    sgd.parameters().push_back(nullptr);
    expect_error<std::runtime_error>([&] { sgd.step(); }, "SGD::step: null parameter");
    // a moves again, to -1, before the null entry is reached.
    EXPECT_EQ(values(a), std::vector<float>{-1.0f});
}

// ---- Adam step ----

TEST(AdamStep, CountsEveryStepFirst) {
    Adam adam(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    // A step with no parameters still counts.
    adam.step();
    Tensor w = parameter({1.0f});
    adam.add_parameter(w);
    // A parameter without a gradient is left alone, but the step is counted.
    adam.step();
    EXPECT_EQ(adam.step_count(), 2u);
    EXPECT_EQ(values(w), std::vector<float>{1.0f});

    set_grad(w, {1.0f});
    adam.parameters().push_back(nullptr);
    expect_error<std::runtime_error>([&] { adam.step(); }, "Adam::step: null parameter");
    // The count rises before the null entry is met, and w, ahead of it in the list, is updated.
    EXPECT_EQ(adam.step_count(), 3u);
    EXPECT_NE(values(w), std::vector<float>{1.0f});
}

TEST(AdamStep, FirstStepMovesByAboutTheLearningRate) {
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Tensor w = parameter({1.0f, 1.0f});
    adam.add_parameter(w);
    set_grad(w, {3.0f, -0.25f});
    // At step 1 the bias corrections cancel the (1 - beta) factors, so m_hat is g and v_hat is g
    // squared. The move lr*g/(|g| + eps) is about lr times the sign of g: 1 - 0.01 and 1 + 0.01.
    adam.step();
    EXPECT_NEAR(values(w)[0], 0.99f, 1e-6f);
    EXPECT_NEAR(values(w)[1], 1.01f, 1e-6f);
}

using AdamRun = ::testing::TestWithParam<AdamSettings>;

TEST_P(AdamRun, MatchesTheRuleOverSeveralSteps) {
    const AdamSettings s = GetParam();
    Adam adam(s.lr, s.beta1, s.beta2, s.epsilon, s.wd);
    std::vector<std::vector<float>> w = {spread(37, 4), spread(6, 5), spread(2, 6)};
    std::vector<Tensor> params;
    for (const auto& v : w) params.push_back(parameter(v));
    for (Tensor& p : params) adam.add_parameter(p);
    const std::vector<float> untouched = w[2];
    // Moments start as zeros for the two parameters that get gradients.
    std::vector<std::vector<float>> m = {std::vector<float>(37), std::vector<float>(6)};
    std::vector<std::vector<float>> v = m;

    for (uint64_t t = 1; t <= 5; ++t) {
        for (size_t k = 0; k < 2; ++k) {
            const std::vector<float> g = spread(w[k].size(), 200 + 10 * t + k);
            set_grad(params[k], g);
            // t is the step number the bias corrections use, starting at 1 and equal to the count
            // after the step.
            expected_adam(w[k], g, m[k], v[k], s, t);
        }
        adam.step();
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(bits(values(params[k])), bits(w[k])) << "step " << t << " param " << k;
        }
    }
    EXPECT_EQ(adam.step_count(), 5u);
    EXPECT_EQ(bits(values(params[2])), bits(untouched));
}

// The rows are the common defaults, a decay with a larger epsilon, zero betas so the moments hold
// only the current gradient, and beta2 below beta1 with a -0 decay.
INSTANTIATE_TEST_SUITE_P(Settings, AdamRun,
                         ::testing::Values(AdamSettings{0.001f, 0.9f, 0.999f, 1e-8f, 0.0f},
                                           AdamSettings{0.01f, 0.8f, 0.99f, 1e-3f, 0.05f},
                                           AdamSettings{0.1f, 0.0f, 0.0f, 1e-8f, 0.0f},
                                           AdamSettings{0.5f, 0.99f, 0.9f, 0.5f, -0.0f}));

// ---- state blocks ----

TEST(FloatVector, CountThenFloats) {
    std::stringstream s;
    // Each write gives a count followed by that many floats, in the layout BlockBuilder's vector
    // produces.
    write_float_vector(s, {});
    write_float_vector(s, {1.5f, -0.0f});
    write_float_vector(s, {2.5f});
    write_float_vector(s, {3.5f});
    EXPECT_EQ(
        s.str(),
        BlockBuilder().vector({}).vector({1.5f, -0.0f}).vector({2.5f}).vector({3.5f}).bytes());
    const Tensor none = Tensor::zeros(Shape({0}), DType::Float32, Device::cpu());
    const Tensor one = Tensor::zeros(Shape({1}), DType::Float32, Device::cpu());
    const Tensor two = Tensor::zeros(Shape({2}), DType::Float32, Device::cpu());
    EXPECT_EQ(read_float_vector(s, &none), std::vector<float>{});
    // The second vector fits the two-element tensor and keeps -0, as its bits show.
    EXPECT_EQ(bits(read_float_vector(s, &two).value()), bits(std::vector<float>{1.5f, -0.0f}));
    // A vector of another length, or of a null entry, is passed over whole.
    EXPECT_EQ(read_float_vector(s, &two), std::nullopt);
    EXPECT_EQ(read_float_vector(s, nullptr), std::nullopt);
    // The stream is spent, so the count itself cannot be read and the message is the state one,
    // not the vector one.
    expect_error<std::runtime_error>([&] { read_float_vector(s, &one); }, read_state_failed);
}

// Two optimizers of one kind over equal parameters: `a` has taken a few steps (one of its
// parameters never had a gradient), `b` is fresh and has other settings.
struct StatePair {
    virtual ~StatePair() = default;
    virtual Optimizer& a() = 0;
    virtual Optimizer& b() = 0;
    // a's block, written out in the test's own terms.
    virtual BlockBuilder expected_block() const = 0;
    // The same new gradients for both parameter lists.
    virtual void give_gradients(uint32_t seed) = 0;

    // The k-th entries of the two lists start with equal values.
    std::vector<Tensor> a_params, b_params;

  protected:
    void make_parameters(const std::vector<size_t>& sizes) {
        for (size_t k = 0; k < sizes.size(); ++k) {
            const std::vector<float> w = spread(sizes[k], 10 + static_cast<uint32_t>(k));
            a_params.push_back(parameter(w));
            b_params.push_back(parameter(w));
        }
        // All tensors are pushed before any is registered, since the optimizers keep addresses and
        // a growing vector would move earlier tensors. make_parameters calls a() and b(), so it
        // must run from a derived constructor body, where those overrides are in place.
        for (size_t k = 0; k < sizes.size(); ++k) {
            a().add_parameter(a_params[k]);
            b().add_parameter(b_params[k]);
        }
    }
};

// SGD with momentum and decay: two steps; the third parameter never gets a gradient.
struct SgdPair : StatePair {
    SGD sgd_a{0.05f, 0.9f, 0.01f};
    SGD sgd_b{0.5f, 0.0f, 0.0f};
    // Expected momentum buffers of the first two parameters, advanced by the rule alongside sgd_a.
    std::vector<float> buf0 = std::vector<float>(7), buf1 = std::vector<float>(3);

    SgdPair() {
        make_parameters({7, 3, 3});
        // These use the seeds make_parameters gave the first two parameters, so the copies track
        // a's weights.
        std::vector<float> w0 = spread(7, 10), w1 = spread(3, 11);
        for (uint32_t step = 0; step < 2; ++step) {
            set_grad(a_params[0], spread(7, 50 + step));
            set_grad(a_params[1], spread(3, 60 + step));
            sgd_a.step();
            expected_sgd(w0, spread(7, 50 + step), &buf0, 0.05f, 0.9f, 0.01f);
            expected_sgd(w1, spread(3, 60 + step), &buf1, 0.05f, 0.9f, 0.01f);
        }
    }
    Optimizer& a() override { return sgd_a; }
    Optimizer& b() override { return sgd_b; }
    BlockBuilder expected_block() const override {
        BlockBuilder block;
        // Settings, parameter count 3, then a flag per parameter: 1 with its buffer for the two
        // stepped ones, 0 for the third.
        block.f32(0.05f).f32(0.9f).f32(0.01f).u64(3);
        block.u8(1).vector(buf0).u8(1).vector(buf1).u8(0);
        return block;
    }
    void give_gradients(uint32_t seed) override {
        for (std::vector<Tensor>* params : {&a_params, &b_params}) {
            set_grad((*params)[0], spread(7, seed));
            set_grad((*params)[1], spread(3, seed + 1));
        }
    }
};

// Adam with decay: three steps; the second parameter never gets a gradient.
struct AdamPair : StatePair {
    static constexpr AdamSettings s{0.01f, 0.9f, 0.99f, 1e-6f, 0.02f};
    Adam adam_a{s.lr, s.beta1, s.beta2, s.epsilon, s.wd};
    Adam adam_b{0.5f, 0.5f, 0.5f, 0.5f, 0.0f};
    // Moments of the first parameter only, since the second never gets a gradient.
    std::vector<float> m = std::vector<float>(9), v = std::vector<float>(9);

    AdamPair() {
        make_parameters({9, 4});
        std::vector<float> w0 = spread(9, 10);
        for (uint64_t t = 1; t <= 3; ++t) {
            set_grad(a_params[0], spread(9, 70 + static_cast<uint32_t>(t)));
            adam_a.step();
            expected_adam(w0, spread(9, 70 + static_cast<uint32_t>(t)), m, v, s, t);
        }
    }
    Optimizer& a() override { return adam_a; }
    Optimizer& b() override { return adam_b; }
    BlockBuilder expected_block() const override {
        BlockBuilder block;
        // Settings, step count 3, parameter count 2, then flag 1 with m and v for the first
        // parameter and flag 0 for the second.
        block.f32(s.lr).f32(s.beta1).f32(s.beta2).f32(s.epsilon).f32(s.wd).u64(3).u64(2);
        block.u8(1).vector(m).vector(v).u8(0);
        return block;
    }
    void give_gradients(uint32_t seed) override {
        for (std::vector<Tensor>* params : {&a_params, &b_params}) {
            set_grad((*params)[0], spread(9, seed));
            set_grad((*params)[1], spread(4, seed + 1));
        }
    }
};

using MakePair = std::unique_ptr<StatePair> (*)();

template <class Pair>
std::unique_ptr<StatePair> make_pair() {
    return std::make_unique<Pair>();
}

using OptimizerState = ::testing::TestWithParam<MakePair>;

TEST_P(OptimizerState, RoundTripContinuesBitForBit) {
    // The parameter is a factory, so each test builds its own pair.
    const std::unique_ptr<StatePair> pair = GetParam()();
    std::stringstream block;
    pair->a().save_state(block);
    EXPECT_EQ(block.str(), pair->expected_block().bytes());

    // Settings, step count and buffers all travel: b writes the very same block afterwards.
    pair->b().load_state(block);
    // b started at rate 0.5, so equality shows the settings were taken.
    EXPECT_EQ(pair->b().learning_rate(), pair->a().learning_rate());
    std::stringstream again;
    pair->b().save_state(again);
    // str() returns the whole buffer whatever the read position, so block.str() is still the full
    // block after b has read it.
    EXPECT_EQ(again.str(), block.str());

    // The weights are the model's, not the optimizer's.
    copy_weights(pair->a_params, pair->b_params);
    pair->give_gradients(90);
    // Equal weights, gradients and state, so the two steps must give equal bits.
    pair->a().step();
    pair->b().step();
    for (size_t k = 0; k < pair->a_params.size(); ++k) {
        EXPECT_EQ(bits(values(pair->b_params[k])), bits(values(pair->a_params[k])));
    }
}

TEST_P(OptimizerState, EveryCutIsAShortRead) {
    const std::unique_ptr<StatePair> pair = GetParam()();
    const BlockBuilder block = pair->expected_block();
    // Every proper prefix, empty included, must fail; the message says whether the cut fell inside
    // a vector's floats or elsewhere.
    for (size_t length = 0; length < block.bytes().size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        std::istringstream in(block.bytes().substr(0, length));
        expect_error<std::runtime_error>(
            [&] { pair->b().load_state(in); },
            block.cut_in_vector_data(length) ? read_vector_failed : read_state_failed);
    }
}

TEST_P(OptimizerState, EveryFailedWriteIsReported) {
    const std::unique_ptr<StatePair> pair = GetParam()();
    const BlockBuilder block = pair->expected_block();
    for (size_t room = 0; room < block.bytes().size(); ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        // The buffer takes at most room bytes, so each pass fails the write at a different place.
        LimitedBuffer buffer(room);
        std::ostream out(&buffer);
        expect_error<std::runtime_error>([&] { pair->a().save_state(out); },
                                         block.cut_in_vector_data(room)
                                             ? "Failed to write optimizer vector"
                                             : "Failed to write optimizer checkpoint state");
        // The bytes taken before the failure are exactly the block's first room bytes.
        EXPECT_EQ(buffer.written(), block.bytes().substr(0, room));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OptimizerState,
                         ::testing::Values(&make_pair<SgdPair>, &make_pair<AdamPair>),
                         [](const auto& info) { return info.index == 0 ? "SGD" : "Adam"; });

TEST(SgdState, RefusesBlocksThatDoNotFit) {
    SgdPair pair;
    // One float short of the first parameter's 7.
    const std::vector<float> short_buf(pair.buf0.begin(), pair.buf0.end() - 1);
    const std::vector<float> long_buf = spread(8, 3);
    const struct {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"count beyond the stream",
         BlockBuilder().f32(1).f32(0).f32(0).u64(3).u8(1).vector(pair.buf0, 1ull << 62).bytes(),
         read_vector_failed},
        {"largest count",
         BlockBuilder().f32(1).f32(0).f32(0).u64(3).u8(1).vector({}, UINT64_MAX).bytes(),
         read_vector_failed},
        {"short buffer", BlockBuilder().f32(1).f32(0).f32(0).u64(3).u8(1).vector(short_buf).bytes(),
         "SGD momentum buffer size mismatch"},
        {"long buffer", BlockBuilder().f32(1).f32(0).f32(0).u64(3).u8(1).vector(long_buf).bytes(),
         "SGD momentum buffer size mismatch"},
        {"parameter count", BlockBuilder().f32(1).f32(0).f32(0).u64(2).bytes(),
         "SGD checkpoint parameter count mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.bytes);
        // Every case loads into the same sgd_a, and each block starts with rate 1 and momentum 0.
        expect_error<std::runtime_error>([&] { pair.sgd_a.load_state(in); }, c.message);
        // The hyper-parameters were taken as they were read, without checks.
        EXPECT_EQ(pair.sgd_a.learning_rate(), 1.0f);
        EXPECT_EQ(bits(std::vector<float>{pair.sgd_a.momentum()}), bits(std::vector<float>{0.0f}));
    }
}

TEST(SgdState, FailedCountKeepsTheOldBuffers) {
    SgdPair pair;
    // The same settings as sgd_a, but a count of 4 parameters where it has 3.
    std::istringstream mismatch(BlockBuilder().f32(0.05f).f32(0.9f).f32(0.01f).u64(4).bytes());
    EXPECT_THROW(pair.sgd_a.load_state(mismatch), std::runtime_error);
    std::stringstream kept;
    pair.sgd_a.save_state(kept);
    // The refused count left buffers and settings as they were, as the unchanged saved block
    // shows.
    EXPECT_EQ(kept.str(), pair.expected_block().bytes());
}

TEST(AdamState, RefusesBlocksThatDoNotFit) {
    AdamPair pair;
    // Settings and a step count of 7; each case appends its parameter count.
    const auto head = [] {
        BlockBuilder b;
        b.f32(1).f32(0).f32(0).f32(1).f32(0).u64(7);
        return b;
    };
    const std::vector<float> long_v = spread(10, 3);
    const struct {
        const char* what;
        std::string bytes;
        const char* message;
        size_t consumed;  // bytes read before the refusal; 0: not checked
    } cases[] = {
        {"m count beyond the stream", head().u64(2).u8(1).vector(pair.m, 1ull << 61).bytes(),
         read_vector_failed, 0},
        {"v count beyond the stream",
         head().u64(2).u8(1).vector(pair.m).vector(pair.v, UINT64_MAX).bytes(), read_vector_failed,
         0},
        {"v too long, checked after both are read",
         head().u64(2).u8(1).vector(pair.m).vector(long_v).u8(0).bytes(),
         "Adam optimizer state size mismatch", 28 + 8 + 1 + (8 + 36) + (8 + 40)},
        {"m too short", head().u64(2).u8(1).vector({1.0f}).vector(pair.v).u8(0).bytes(),
         "Adam optimizer state size mismatch", 28 + 8 + 1 + (8 + 4) + (8 + 36)},
        {"parameter count", head().u64(3).bytes(), "Adam checkpoint parameter count mismatch", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.bytes);
        expect_error<std::runtime_error>([&] { pair.adam_b.load_state(in); }, c.message);
        // tellg gives a position only while no read has failed; in both size cases every read
        // succeeded.
        if (c.consumed != 0) {
            EXPECT_EQ(static_cast<size_t>(in.tellg()), c.consumed);
        }
        // Rate 1 and count 7 come from the block, while adam_b started at 0.5 and 0: the head is
        // taken before the failing check.
        EXPECT_EQ(pair.adam_b.learning_rate(), 1.0f);
        EXPECT_EQ(pair.adam_b.step_count(), 7u);
    }
}

// A block of the pair's `a` with one field replaced by a value no writer writes: a setting the
// optimizer would refuse, a step count the next step would wrap, a flag other than 0 or 1. The
// load refuses it before the field is assigned.
struct HostileField {
    const char* what;
    bool adam;
    size_t at;
    std::string bytes;    // replaces the field at `at`
    const char* message;  // null: the block loads
};

// Lets gtest print a case by its name.
void PrintTo(const HostileField& f, std::ostream* os) { *os << f.what; }

class HostileState : public ::testing::TestWithParam<HostileField> {};

TEST_P(HostileState, IsRefusedBeforeTheFieldIsAssigned) {
    const HostileField& f = GetParam();
    const std::unique_ptr<StatePair> pair = f.adam ? make_pair<AdamPair>() : make_pair<SgdPair>();
    // The settings and the step count: 5 floats and a u64 for Adam, 3 floats for SGD.
    const size_t head = f.adam ? 28 : 12;
    std::string block = pair->expected_block().bytes();
    // Only the bytes of the one field are overwritten; the rest of a's block stays.
    block.replace(f.at, f.bytes.size(), f.bytes);
    std::stringstream before;
    // b's own state before the load, for the fields the load must not have reached.
    pair->b().save_state(before);

    std::istringstream in(block);
    if (f.message == nullptr) {
        pair->b().load_state(in);
    } else {
        expect_error<std::runtime_error>([&] { pair->b().load_state(in); }, f.message);
    }
    // Stored fields up to the refused one, b's own from there on.
    std::stringstream after;
    pair->b().save_state(after);
    // For example, SgdMomentumOne at 4 gives taken 4: the first 4 bytes come from the block, and
    // momentum and decay stay b's own. AdamLargestStepCount at 20 takes every setting but keeps
    // b's count. A flag lies past the head, so its case takes the whole head.
    const size_t taken = f.message == nullptr ? head : std::min(f.at, head);
    EXPECT_EQ(after.str().substr(0, head),
              block.substr(0, taken) + before.str().substr(taken, head - taken));
}

// One float in BlockBuilder's encoding, 4 bytes.
std::string f32_bytes(float v) { return BlockBuilder().f32(v).bytes(); }

INSTANTIATE_TEST_SUITE_P(
    Fields, HostileState,
    ::testing::Values(
        HostileField{"SgdRateNaN", false, 0, f32_bytes(nan),
                     "SGD checkpoint learning_rate must be finite and greater than zero"},
        HostileField{"SgdRateZero", false, 0, f32_bytes(0.0f),
                     "SGD checkpoint learning_rate must be finite and greater than zero"},
        HostileField{"SgdRateInfinite", false, 0, f32_bytes(inf),
                     "SGD checkpoint learning_rate must be finite and greater than zero"},
        HostileField{"SgdRateSubnormal", false, 0, f32_bytes(1e-45f), nullptr},
        HostileField{"SgdMomentumOne", false, 4, f32_bytes(1.0f),
                     "SGD checkpoint momentum must be in [0, 1)"},
        HostileField{"SgdMomentumNegative", false, 4, f32_bytes(-1e-45f),
                     "SGD checkpoint momentum must be in [0, 1)"},
        HostileField{"SgdMomentumNegativeZero", false, 4, f32_bytes(-0.0f), nullptr},
        HostileField{"SgdDecayNegative", false, 8, f32_bytes(-1.0f),
                     "SGD checkpoint weight_decay must be finite and non-negative"},
        HostileField{"SgdDecayNaN", false, 8, f32_bytes(nan),
                     "SGD checkpoint weight_decay must be finite and non-negative"},
        HostileField{"SgdFirstFlag", false, 20, "\x02", "SGD checkpoint state flag must be 0 or 1"},
        HostileField{"SgdLastFlag", false, 12 + 8 + (1 + 8 + 28) + (1 + 8 + 12), "\xFF",
                     "SGD checkpoint state flag must be 0 or 1"},
        HostileField{"AdamRateNaN", true, 0, f32_bytes(nan),
                     "Adam checkpoint learning_rate must be finite and greater than zero"},
        HostileField{"AdamRateZero", true, 0, f32_bytes(0.0f),
                     "Adam checkpoint learning_rate must be finite and greater than zero"},
        HostileField{"AdamBeta1One", true, 4, f32_bytes(1.0f),
                     "Adam checkpoint beta1 must be in [0, 1)"},
        HostileField{"AdamBeta2Negative", true, 8, f32_bytes(-0.5f),
                     "Adam checkpoint beta2 must be in [0, 1)"},
        HostileField{"AdamEpsilonInfinite", true, 12, f32_bytes(inf),
                     "Adam checkpoint epsilon must be finite and greater than zero"},
        HostileField{"AdamEpsilonZero", true, 12, f32_bytes(0.0f),
                     "Adam checkpoint epsilon must be finite and greater than zero"},
        HostileField{"AdamDecayNegative", true, 16, f32_bytes(-1.0f),
                     "Adam checkpoint weight_decay must be finite and non-negative"},
        HostileField{"AdamLargestStepCount", true, 20, BlockBuilder().u64(UINT64_MAX).bytes(),
                     "Adam checkpoint step_count must be smaller than 2^64 - 1"},
        HostileField{"AdamStepCountBelowTheLargest", true, 20,
                     BlockBuilder().u64(UINT64_MAX - 1).bytes(), nullptr},
        HostileField{"AdamFirstFlag", true, 36, "\x02",
                     "Adam checkpoint state flag must be 0 or 1"},
        HostileField{"AdamLastFlag", true, 36 + 1 + (8 + 36) * 2, "\x07",
                     "Adam checkpoint state flag must be 0 or 1"}),
    [](const auto& info) { return std::string(info.param.what); });

// The step and the load agree on the largest count: from a loaded 2^64 - 2 a step would reach the
// count the load refuses, so it is refused before any weight, moment or the count changes; from
// one below, the step is taken and the state it leaves loads again.
TEST(AdamState, NoStepReachesACountTheLoadRefuses) {
    const struct {
        uint64_t stored;
        bool steps;
    } cases[] = {{UINT64_MAX - 1, false}, {UINT64_MAX - 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        AdamPair pair;
        std::string block = pair.expected_block().bytes();
        // Offset 20 is the step count, after the five settings.
        block.replace(20, 8, BlockBuilder().u64(c.stored).bytes());
        std::istringstream in(block);
        // Both stored counts are below the refused value, so the load succeeds.
        pair.adam_a.load_state(in);
        // Both parameters get a gradient; the second one has no moments yet.
        pair.give_gradients(90);
        const std::vector<uint32_t> w0 = bits(values(pair.a_params[0]));
        const std::vector<uint32_t> w1 = bits(values(pair.a_params[1]));

        std::stringstream saved;
        if (!c.steps) {
            expect_error<std::runtime_error>([&] { pair.adam_a.step(); },
                                             "Adam::step: step_count would reach 2^64 - 1");
            pair.adam_a.save_state(saved);
            // The refused step changed nothing in the state: its save equals the loaded block.
            EXPECT_EQ(saved.str(), block);
            EXPECT_EQ(bits(values(pair.a_params[0])), w0);
            EXPECT_EQ(bits(values(pair.a_params[1])), w1);
            continue;
        }
        // The second parameter gets its first moments in this step, so its weight moves.
        pair.adam_a.step();
        EXPECT_EQ(pair.adam_a.step_count(), c.stored + 1);
        EXPECT_NE(bits(values(pair.a_params[1])), w1);
        pair.adam_a.save_state(saved);
        // stored + 1 is 2^64 - 2, the largest count a load accepts.
        pair.adam_b.load_state(saved);
        EXPECT_EQ(pair.adam_b.step_count(), c.stored + 1);
        // Which is as far as a count goes.
        expect_error<std::runtime_error>([&] { pair.adam_b.step(); },
                                         "Adam::step: step_count would reach 2^64 - 1");
    }
}

}  // namespace
}  // namespace dakro
