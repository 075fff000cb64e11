#pragma once

// Helpers shared by the kernel and matmul tests: the instruction-set paths of this build and
// inputs whose rounding shows any change in the order of a sum.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"

namespace dakro::test_support {

#if defined(__aarch64__)
inline const std::vector<cpu::Isa> isa_paths = {cpu::Isa::Scalar, cpu::Isa::Neon};
#else
inline const std::vector<cpu::Isa> isa_paths = {cpu::Isa::Scalar, cpu::Isa::Avx2, cpu::Isa::Avx512};
#endif

inline bool isa_available(cpu::Isa isa) {
    const cpu::Isa best = cpu::detected();
    if (isa == cpu::Isa::Scalar) return true;
    if (best == cpu::Isa::Neon || isa == cpu::Isa::Neon) return best == isa;
    return static_cast<int>(isa) <= static_cast<int>(best);
}

inline std::string isa_name(cpu::Isa isa) {
    switch (isa) {
        case cpu::Isa::Avx2:
            return "Avx2";
        case cpu::Isa::Avx512:
            return "Avx512";
        case cpu::Isa::Neon:
            return "Neon";
        default:
            return "Scalar";
    }
}

// A parameterised fixture whose first parameter is the path to run on; the cap is lifted after
// each test, and paths this processor lacks are skipped.
template <class Param>
class OnIsaPath : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        const cpu::Isa isa = std::get<0>(this->GetParam());
        if (!isa_available(isa)) GTEST_SKIP() << isa_name(isa) << " not available";
        cpu::limit(isa);
    }
    void TearDown() override { cpu::limit(cpu::detected()); }
};

// Values over several binades, so that a reordered sum or a double rounding shows in the bits.
inline std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> v(n);
    for (float& x : v) x = std::ldexp(mantissa(gen), exponent(gen));
    return v;
}

inline uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

}  // namespace dakro::test_support

namespace dakro::cpu {

// Readable parameters in gtest output.
inline void PrintTo(Isa isa, std::ostream* os) { *os << test_support::isa_name(isa); }

}  // namespace dakro::cpu
