// The kernel table's erf, exp and expf against the library, bit for bit (NaN payloads included), on
// every instruction-set path: inputs at and around every interval end of each algorithm, the
// special values, subnormals, the overflow and underflow edges, dense sweeps of each interval and
// samples of the sets the engine feeds them (a float widened, and the GELU's arguments).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "core/cpu.h"
#include "core/kernels/kernel_table.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using testing::bits;
using testing::isa_name;
using testing::isa_paths;

constexpr double sqrt_2 = 1.4142135623730951;

// b and its `ulps` neighbours on each side, for both signs.
template <class T>
void add_around(std::vector<T>& v, T b, int ulps) {
    for (const T s : {b, -b}) {
        T up = s, down = s;
        v.push_back(s);
        for (int i = 0; i < ulps; ++i) {
            up = std::nextafter(up, std::numeric_limits<T>::infinity());
            down = std::nextafter(down, -std::numeric_limits<T>::infinity());
            v.push_back(up);
            v.push_back(down);
        }
    }
}

// `count` values spread evenly over [lo, hi], both signs.
template <class T>
void add_sweep(std::vector<T>& v, double lo, double hi, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const double x = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(count - 1);
        v.push_back(static_cast<T>(x));
        v.push_back(static_cast<T>(-x));
    }
}

// Zeros, infinities, the largest and least normal values, subnormals, and NaNs: quiet and
// signalling, with payloads, of both signs.
template <class T>
void add_specials(std::vector<T>& v) {
    using L = std::numeric_limits<T>;
    for (const T x : {T(0), L::infinity(), L::max(), L::min(), L::denorm_min(), L::min() / T(3),
                      L::quiet_NaN()}) {
        v.push_back(x);
        v.push_back(-x);
    }
    if constexpr (sizeof(T) == 8) {
        for (const uint64_t nan :
             {0x7ff0000000000001ull, 0x7ff4000000000abcull, 0xfff8000000012345ull}) {
            v.push_back(std::bit_cast<double>(nan));
        }
    } else {
        for (const uint32_t nan : {0x7f800001u, 0x7fa00abcu, 0xffc12345u}) {
            v.push_back(std::bit_cast<float>(nan));
        }
    }
}

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (float& x : v) x = std::bit_cast<float>(static_cast<uint32_t>(gen()));
    return v;
}

// Pre-activations as a network makes them: mostly within a few units of 0.
std::vector<float> activations(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

std::vector<double> erf_inputs() {
    std::vector<double> v;
    add_specials(v);
    // Interval ends: 2^-1015, 2^-28, 0.84375, 1.25, just above 1 / 0.35, 6.
    for (const double b : {0x1p-1015, 0x1p-28, 0.84375, 1.25, 0x1.6db6ep+1, 6.0}) {
        add_around(v, b, 200);
    }
    add_sweep<double>(v, 0x1p-28, 0.84375, 20000);
    add_sweep<double>(v, 0.84375, 1.25, 20000);
    add_sweep<double>(v, 1.25, 0x1.6db6ep+1, 20000);
    add_sweep<double>(v, 0x1.6db6ep+1, 6.0, 20000);
    add_sweep<double>(v, 6.0, 40.0, 1000);
    for (int e = -1074; e < -28; ++e) v.push_back(std::ldexp(1.3, e));
    for (const float z : random_floats(20000, 1)) v.push_back(static_cast<double>(z) / sqrt_2);
    for (const float z : activations(40000, 2)) v.push_back(static_cast<double>(z) / sqrt_2);
    return v;
}

// Floats z for which the library's exp of zd (first list) or of (zd * -0.5) * zd (second) has
// other bits in a build of the same algorithm without fused steps.
constexpr uint32_t fused_exp[] = {
    0x3a685a9c, 0x3ab2717a, 0x3b31750f, 0x3b8024b6, 0x3c000645, 0x3c804b40, 0x3d00397d,
    0x3d801de2, 0x3e000d8a, 0x3e800218, 0x3f00042f, 0x3f80032e, 0x400006b6, 0x40800a74,
    0x41003328, 0x41801c82, 0x4200582c, 0x4280164e, 0x430008e4, 0x4380059a, 0x440033af};
constexpr uint32_t fused_slope[] = {0x3d4fe34a, 0x3d839a08, 0x3e000082, 0x3e80004d,
                                    0x3f003606, 0x3f800754, 0x4000016d, 0x4080036f,
                                    0x41001405, 0x418003f5, 0x420b6bc2};

std::vector<double> exp_inputs() {
    std::vector<double> v;
    add_specials(v);
    // Where the library's fast path ends (2^-54, 512), the end of its scaled results (1024),
    // where results overflow, turn subnormal and reach 0.
    for (const double b : {0x1p-54, 512.0, 1024.0, 709.782712893384, 708.3964185322641,
                           745.1332191019411, 744.4400719213812}) {
        add_around(v, b, 200);
    }
    add_sweep<double>(v, 0.0, 8.0, 20000);
    add_sweep<double>(v, 8.0, 512.0, 20000);
    add_sweep<double>(v, 512.0, 1100.0, 20000);
    add_sweep<double>(v, 700.0, 750.0, 20000);  // both sides of both edges
    for (int e = -1074; e < 12; ++e) {
        v.push_back(std::ldexp(1.7, e));
        v.push_back(-std::ldexp(1.7, e));
    }
    for (const uint32_t z : fused_exp) v.push_back(static_cast<double>(std::bit_cast<float>(z)));
    for (const uint32_t z : fused_slope) {
        const double zd = static_cast<double>(std::bit_cast<float>(z));
        v.push_back((zd * -0.5) * zd);
    }
    for (const float d : random_floats(20000, 3)) v.push_back(static_cast<double>(d));
    for (const float z : activations(20000, 4)) {
        const double zd = static_cast<double>(z);
        v.push_back((zd * -0.5) * zd);
    }
    for (const float z : random_floats(20000, 5)) {
        const double zd = static_cast<double>(z);
        v.push_back((zd * -0.5) * zd);
    }
    return v;
}

std::vector<float> expf_inputs() {
    std::vector<float> v;
    add_specials(v);
    // The fast path's end (88), overflow, underflow to 0 and to the least subnormal.
    for (const float b : {88.0f, 0x1.62e42ep6f, 0x1.9fe368p6f, 0x1.9d1d9ep6f, 0x1p-30f}) {
        add_around(v, b, 300);
    }
    add_sweep<float>(v, 0.0, 110.0, 60000);
    for (int e = -149; e < 8; ++e) {
        v.push_back(std::ldexp(1.7f, e));
        v.push_back(-std::ldexp(1.7f, e));
    }
    for (const float d : random_floats(40000, 6)) v.push_back(d);
    return v;
}

enum class Function { Erf, Exp, Expf };

std::string function_name(Function f) {
    return f == Function::Erf ? "erf" : f == Function::Exp ? "exp" : "expf";
}

using VectorMath = testing::OnIsaPath<std::tuple<cpu::Isa, Function>>;

TEST_P(VectorMath, GivesTheLibrarysBits) {
    const kernels::KernelTable& k = kernels::table();
    size_t mismatches = 0;
    if (std::get<1>(GetParam()) == Function::Expf) {
        const std::vector<float> x = expf_inputs();
        std::vector<float> y(x.size());
        k.expf(x.data(), y.data(), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const float want = std::exp(x[i]);
            if (bits(y[i]) == bits(want) || ++mismatches > 5) continue;
            ADD_FAILURE() << "expf(" << std::hexfloat << x[i] << "): " << y[i] << ", library "
                          << want;
        }
    } else {
        const bool erf = std::get<1>(GetParam()) == Function::Erf;
        const std::vector<double> x = erf ? erf_inputs() : exp_inputs();
        std::vector<double> y(x.size());
        (erf ? k.erf : k.exp)(x.data(), y.data(), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const double want = erf ? std::erf(x[i]) : std::exp(x[i]);
            if (bits(y[i]) == bits(want) || ++mismatches > 5) continue;
            ADD_FAILURE() << (erf ? "erf(" : "exp(") << std::hexfloat << x[i] << "): " << y[i]
                          << ", library " << want;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Every length up to a few vectors, in place and out of place: the partial last vector gives the
// same bits and nothing past the end is written.
TEST_P(VectorMath, AnyLengthAndInPlace) {
    const kernels::KernelTable& k = kernels::table();
    const Function f = std::get<1>(GetParam());
    const std::vector<float> z = activations(40, 7);
    for (size_t n = 0; n <= 37; ++n) {
        if (f == Function::Expf) {
            std::vector<float> x(z.begin(), z.begin() + n), y(n + 1, 7.0f);
            k.expf(x.data(), y.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(std::exp(x[i]))) << n;
            EXPECT_EQ(y[n], 7.0f);
            k.expf(x.data(), x.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(x[i]), bits(y[i])) << n;
            continue;
        }
        const auto fn = f == Function::Erf ? k.erf : k.exp;
        std::vector<double> x(n), y(n + 1, 7.0);
        for (size_t i = 0; i < n; ++i) x[i] = static_cast<double>(z[i]) / sqrt_2;
        fn(x.data(), y.data(), n);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(bits(y[i]), bits(f == Function::Erf ? std::erf(x[i]) : std::exp(x[i]))) << n;
        }
        EXPECT_EQ(y[n], 7.0);
        fn(x.data(), x.data(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(x[i]), bits(y[i])) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorMath,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::Values(Function::Erf, Function::Exp,
                                                              Function::Expf)),
                         [](const auto& info) {
                             return isa_name(std::get<0>(info.param)) + "_" +
                                    function_name(std::get<1>(info.param));
                         });

#if defined(__GLIBC__) && defined(__x86_64__)
// On the library the vector math repeats it is used; elsewhere every vector test above only
// compares the library with itself, which this skip makes visible.
TEST(VectorMathLibrary, InUseOnTheLibraryItRepeats) {
    if (std::string(gnu_get_libc_version()) != "2.36") GTEST_SKIP() << "another glibc";
    if (!cpu::available(cpu::Isa::Avx2)) GTEST_SKIP() << "no AVX2";
    EXPECT_TRUE(kernels::vector_math_in_use());
}
#endif

}  // namespace
}  // namespace dakro
