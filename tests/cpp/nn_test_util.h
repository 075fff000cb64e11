#pragma once

// Helpers shared by the module tests: deterministic fills, the reference initialisation draw,
// the instruction sets to run on, and central differences in double precision.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/tensor.h"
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

// Every instruction set this processor can run, narrowest first.
inline std::vector<cpu::Isa> available_isas() {
    std::vector<cpu::Isa> isas = {cpu::Isa::Scalar};
    const cpu::Isa best = cpu::detected();
    if (best == cpu::Isa::Avx2 || best == cpu::Isa::Avx512) isas.push_back(cpu::Isa::Avx2);
    if (best == cpu::Isa::Avx512) isas.push_back(cpu::Isa::Avx512);
    if (best == cpu::Isa::Neon) isas.push_back(cpu::Isa::Neon);
    return isas;
}

inline std::string isa_name(const ::testing::TestParamInfo<cpu::Isa>& info) {
    switch (info.param) {
        case cpu::Isa::Scalar:
            return "Scalar";
        case cpu::Isa::Avx2:
            return "Avx2";
        case cpu::Isa::Avx512:
            return "Avx512";
        case cpu::Isa::Neon:
            return "Neon";
    }
    return "Unknown";
}

// Runs the test body with the kernels capped at the parameter's instruction set.
class IsaTest : public ::testing::TestWithParam<cpu::Isa> {
  protected:
    void SetUp() override { cpu::limit(GetParam()); }
    void TearDown() override { cpu::limit(cpu::detected()); }
};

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
