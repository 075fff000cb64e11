#pragma once

// Helpers shared by the module tests: deterministic fills, the reference initialisation draw,
// the instruction-set fixture, and central differences in double precision.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/cpu.h"
#include "core/tensor.h"
#include "kernel_testing.h"
#include "tensor_test_util.h"

namespace dakro::testing {

// Values in [-scale, scale) from a seeded generator; different seeds give unrelated values.
inline std::vector<float> pattern(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

inline Tensor random_f32(const Shape& shape, uint32_t seed, float scale = 1.0f) {
    return f32(shape, pattern(shape.numel(), seed, scale));
}

// Values over several binades, for single-precision sums whose order must show in the bits.
inline Tensor spread_f32(const Shape& shape, uint32_t seed) {
    return f32(shape, test_support::random_values(shape.numel(), seed));
}

// The initialisation draw written out independently: r scaled by 2^-32 in float, then
// fma(2b, u, -b).
inline std::vector<float> reference_draws(uint32_t seed, size_t n, float bound) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (float& x : v) {
        const float u = std::ldexp(static_cast<float>(gen()), -32);
        x = std::fma(bound + bound, u, -bound);
    }
    return v;
}

inline void expect_bits_equal(const std::vector<float>& actual, const std::vector<float>& expected,
                              const std::string& what) {
    EXPECT_EQ(bits(actual), bits(expected)) << what;
}

// Module tests run once per instruction-set path; paths this processor lacks are skipped.
using IsaTest = test_support::OnIsaPath<std::tuple<cpu::Isa>>;
inline const auto all_isa_paths = ::testing::Combine(::testing::ValuesIn(test_support::isa_paths));
inline std::string isa_test_name(const ::testing::TestParamInfo<std::tuple<cpu::Isa>>& info) {
    return test_support::isa_name(std::get<0>(info.param));
}

// d loss / d point[i] by central differences, all in double.
inline std::vector<double> central_differences(
    const std::function<double(const std::vector<double>&)>& loss, std::vector<double> point,
    double h = 1e-6) {
    std::vector<double> grad(point.size());
    for (size_t i = 0; i < point.size(); ++i) {
        const double saved = point[i];
        point[i] = saved + h;
        const double up = loss(point);
        point[i] = saved - h;
        const double down = loss(point);
        point[i] = saved;
        grad[i] = (up - down) / (2 * h);
    }
    return grad;
}

inline std::vector<double> widen(const std::vector<float>& v) {
    return std::vector<double>(v.begin(), v.end());
}

inline void expect_close(const std::vector<float>& actual, const std::vector<double>& expected,
                         double tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i])))
            << what << " at " << i;
    }
}

}  // namespace dakro::testing

namespace dakro::testing {

// d loss / d t[i] for every element of t by central differences of a loss computed by the engine
// in single precision: t[i] is moved by +-h in place and restored. Good to about 1e-3 with
// h = 1e-2 on losses of order 1; the double-precision references check the bits.
inline std::vector<double> engine_differences(Tensor& t, const std::function<double()>& loss,
                                              float h = 1e-2f) {
    std::vector<double> grad(t.numel());
    float* p = t.data_as<float>();
    for (size_t i = 0; i < t.numel(); ++i) {
        const float saved = p[i];
        p[i] = saved + h;
        const double up = loss();
        p[i] = saved - h;
        const double down = loss();
        p[i] = saved;
        grad[i] = (up - down) / (2.0 * static_cast<double>(h));
    }
    return grad;
}

}  // namespace dakro::testing
