/*
 * Checks each optimizer kernel, on every instruction-set path and at many lengths, against
 * per-element loops written in the test, bit for bit except that any NaN matches any NaN. Each
 * test fills weights, gradients and state with seeded values mixed with signed zeros, subnormals,
 * infinities and NaN. It runs the dispatched kernel on guarded, offset buffers and the plain loop
 * on copies, then compares them. The reference kernel then runs on fresh copies and must give the
 * same bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/kernels/kernel_table.h"
#include "test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;
using kernels::AdamConstants;
using kernels::SgdConstants;

std::vector<float> spread(size_t n, uint32_t seed) { return random_values(n, seed, 1.0f, 6); }

// Bit equality, except that any NaN matches any NaN (payload propagation is not specified).
bool same(float x, float y) { return (std::isnan(x) && std::isnan(y)) || bits(x) == bits(y); }

void expect_same(const std::vector<float>& actual, const std::vector<float>& expected,
                 const char* what) {
    // A size mismatch ends only this helper, since a fatal gtest assertion returns from the
    // function it is in; the calling test goes on with its later checks.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // Stops at the first differing element, so one failure reports one index with both values.
        ASSERT_TRUE(same(actual[i], expected[i]))
            << what << "[" << i << "]: " << actual[i] << " vs " << expected[i];
    }
}

// Inputs over several binades with the values that test each operation's edge cases mixed in:
// signed zeros (a zero decay must leave -0 alone), subnormals, infinities and NaN.
std::vector<float> inputs(size_t n, uint32_t seed) {
    std::vector<float> v = spread(n, seed);
    const float specials[] = {-0.0f,
                              0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              -1e-40f,
                              std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              3e38f};
    // Every 11th element from seed % 5 on is replaced. Since 11 leaves 4 modulo 7, the
    // replacements cycle through all seven specials: for seed 1, elements 1, 12 and 23 get
    // denorm_min, 3e38f and -1e-40f. A length must reach start + 67 for all seven to appear, and
    // lengths at or below the start get none.
    for (size_t i = seed % 5; i < n; i += 11) v[i] = specials[(i + seed) % 7];
    return v;
}

std::vector<float> magnitudes(size_t n, uint32_t seed) {
    std::vector<float> v = spread(n, seed);
    // Absolute values carrying no specials, so the Adam second moment starts non-negative and its
    // square root sees no negative input.
    for (float& x : v) x = std::fabs(x);
    return v;
}

// The updates written out once more in the test, one element at a time.
void plain_sgd(std::vector<float>& w, const std::vector<float>& g, std::vector<float>* buf,
               const SgdConstants& c) {
    for (size_t i = 0; i < w.size(); ++i) {
        // A zero decay passes the gradient through untouched, so the fma cannot turn a -0 gradient
        // into +0 or an infinite weight into NaN.
        const float gd = c.weight_decay == 0.0f ? g[i] : std::fma(c.weight_decay, w[i], g[i]);
        if (buf == nullptr) {
            // One fused multiply-add: w - lr*gd is computed exactly and rounded once.
            w[i] = std::fma(-c.learning_rate, gd, w[i]);
            continue;
        }
        (*buf)[i] = std::fma(c.momentum, (*buf)[i], gd);
        w[i] = std::fma(-c.learning_rate, (*buf)[i], w[i]);
    }
}

void plain_adam(std::vector<float>& w, const std::vector<float>& g, std::vector<float>& m,
                std::vector<float>& v, const AdamConstants& c) {
    for (size_t i = 0; i < w.size(); ++i) {
        const float gd = c.weight_decay == 0.0f ? g[i] : std::fma(c.weight_decay, w[i], g[i]);
        // Each operation is a separate float step in this order. Squaring gd before scaling, or
        // multiplying by a reciprocal instead of dividing, would change the roundings and so the
        // bits the kernels must match.
        const float scaled = gd * c.one_minus_beta1;
        m[i] = std::fma(c.beta1, m[i], scaled);
        const float inner = gd * c.one_minus_beta2;
        const float squared = gd * inner;
        v[i] = std::fma(c.beta2, v[i], squared);
        const float m_hat = m[i] / c.bias_correction1;
        const float v_hat = v[i] / c.bias_correction2;
        const float root = std::sqrt(v_hat);
        const float denominator = root + c.epsilon;
        const float numerator = c.learning_rate * m_hat;
        const float delta = numerator / denominator;
        w[i] = w[i] - delta;
    }
}

// Every path against the plain loops, at lengths around the vector widths, with and without
// weight decay. The buffers sit one float past an aligned start and have a guard after the end.
using OptimizerKernel = OnIsaPath<std::tuple<cpu::Isa, size_t, float>>;

struct Buffers {
    size_t n;
    std::vector<float> storage;
    // One extra float holding 7.5 sits before the n values, which start at storage[1], and one
    // sits after them; with n 0 the storage is just the two guards.
    explicit Buffers(std::vector<float> values) : n(values.size()), storage(n + 2, 7.5f) {
        std::copy(values.begin(), values.end(), storage.begin() + 1);
    }
    float* data() { return storage.data() + 1; }
    std::vector<float> values() const {
        return std::vector<float>(storage.begin() + 1, storage.begin() + 1 + n);
    }
    // Any write before index 0 or at index n changes a guard.
    bool guards_intact() const { return storage.front() == 7.5f && storage.back() == 7.5f; }
};

TEST_P(OptimizerKernel, SgdIsThePlainLoop) {
    const auto [isa, n, wd] = GetParam();
    const SgdConstants c{0.03f, 0.0f, wd};
    // expected is copied before the kernel runs, and out holds its own copy, so the kernel writes
    // only into the guarded buffer.
    std::vector<float> w = inputs(n, 1), expected = w;
    const std::vector<float> g = inputs(n, 2);
    Buffers out(w);

    kernels::table().sgd_update(out.data(), g.data(), n, c);
    plain_sgd(expected, g, nullptr, c);
    expect_same(out.values(), expected, "w");
    EXPECT_TRUE(out.guards_intact());

    // The reference kernel starts again from the untouched w and must give the plain loop's bits,
    // hence also the dispatched kernel's.
    Buffers ref(w);
    kernels::sgd_update_reference(ref.data(), g.data(), n, c);
    expect_same(ref.values(), expected, "reference w");
}

TEST_P(OptimizerKernel, SgdMomentumIsThePlainLoop) {
    const auto [isa, n, wd] = GetParam();
    const SgdConstants c{0.03f, 0.9f, wd};
    // The momentum buffer gets specials too, so NaN and infinity in it must pass through the
    // update as they do in the plain loop.
    std::vector<float> w = inputs(n, 3), buf = inputs(n, 4);
    const std::vector<float> g = inputs(n, 5);
    std::vector<float> expected_w = w, expected_buf = buf;
    Buffers out_w(w), out_buf(buf);

    kernels::table().sgd_momentum_update(out_w.data(), g.data(), out_buf.data(), n, c);
    plain_sgd(expected_w, g, &expected_buf, c);
    expect_same(out_w.values(), expected_w, "w");
    expect_same(out_buf.values(), expected_buf, "buf");
    EXPECT_TRUE(out_w.guards_intact() && out_buf.guards_intact());

    Buffers ref_w(w), ref_buf(buf);
    kernels::sgd_momentum_update_reference(ref_w.data(), g.data(), ref_buf.data(), n, c);
    expect_same(ref_w.values(), expected_w, "reference w");
    expect_same(ref_buf.values(), expected_buf, "reference buf");
}

TEST_P(OptimizerKernel, AdamIsThePlainLoop) {
    const auto [isa, n, wd] = GetParam();
    // Step 3 of beta1 0.9, beta2 0.999, with the corrections rounded as a step computes them.
    const AdamConstants c{1e-3f,
                          0.9f,
                          0.999f,
                          1.0f - 0.9f,
                          1.0f - 0.999f,
                          1.0f - std::pow(0.9f, 3.0f),
                          1.0f - std::pow(0.999f, 3.0f),
                          1e-8f,
                          wd};
    // Only m, w and g carry specials; the gradient's still reach v through gd * (gd * (1 -
    // beta2)).
    std::vector<float> w = inputs(n, 6), m = inputs(n, 7), v = magnitudes(n, 8);
    const std::vector<float> g = inputs(n, 9);
    std::vector<float> ew = w, em = m, ev = v;
    Buffers out_w(w), out_m(m), out_v(v);

    kernels::table().adam_update(out_w.data(), g.data(), out_m.data(), out_v.data(), n, c);
    // Both moments are updated in place along with the weights, so all three arrays are compared.
    plain_adam(ew, g, em, ev, c);
    expect_same(out_w.values(), ew, "w");
    expect_same(out_m.values(), em, "m");
    expect_same(out_v.values(), ev, "v");
    EXPECT_TRUE(out_w.guards_intact() && out_m.guards_intact() && out_v.guards_intact());

    Buffers ref_w(w), ref_m(m), ref_v(v);
    kernels::adam_update_reference(ref_w.data(), g.data(), ref_m.data(), ref_v.data(), n, c);
    expect_same(ref_w.values(), ew, "reference w");
    expect_same(ref_m.values(), em, "reference m");
    expect_same(ref_v.values(), ev, "reference v");
}

// Lengths sit around multiples of 8 and 16, so every kind of remainder is exercised. 1031 leaves a
// tail of 7 after whole blocks of either size, and 0 touches no element. Each path and length runs
// with decay 0 and 0.01.
INSTANTIATE_TEST_SUITE_P(Lengths, OptimizerKernel,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::Values(0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33,
                                                              47, 100, 1031),
                                            ::testing::Values(0.0f, 0.01f)),
                         [](const auto& info) {
                             // Names such as <isa>_n17 or <isa>_n17_decay; only a nonzero decay
                             // adds the suffix.
                             return isa_name(std::get<0>(info.param)) + "_n" +
                                    std::to_string(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) == 0.0f ? "" : "_decay");
                         });

}  // namespace
}  // namespace dakro
