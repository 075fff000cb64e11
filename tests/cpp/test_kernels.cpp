#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/cpu.h"
#include "core/gemm.h"
#include "core/simd.h"
#include "tests/cpp/kernel_testing.h"

namespace dakro {
namespace {

using test_support::bits;
using test_support::isa_available;
using test_support::isa_name;
using test_support::isa_paths;
using test_support::random_values;

// Bit equality, except that any NaN matches any NaN (payload propagation is not specified).
bool same(float x, float y) { return (std::isnan(x) && std::isnan(y)) || bits(x) == bits(y); }

// ---- row kernel ----

using RowKernel = test_support::OnIsaPath<std::tuple<cpu::Isa, size_t>>;

TEST_P(RowKernel, EveryElementIsOneFusedStepAndNothingPastTheEnd) {
    const size_t n = std::get<1>(GetParam());
    // Offset by one float so that no vector access is aligned; one guard element past n.
    std::vector<float> src = random_values(n + 2, 1);
    std::vector<float> dst = random_values(n + 2, 2);
    const float guard = dst[n + 1];
    const float alpha = 1.3f / 3.0f;
    std::vector<float> expected(dst.begin() + 1, dst.begin() + 1 + n);
    for (size_t j = 0; j < n; ++j) expected[j] = std::fma(alpha, src[j + 1], expected[j]);

    simd::accumulate_row(dst.data() + 1, src.data() + 1, alpha, n);

    for (size_t j = 0; j < n; ++j) ASSERT_EQ(bits(dst[j + 1]), bits(expected[j])) << "j=" << j;
    EXPECT_EQ(bits(dst[n + 1]), bits(guard));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RowKernel,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::Values(0, 1, 3, 4, 5, 7, 8, 15, 16, 17, 31,
                                                              32, 33, 47, 100, 511, 512, 513,
                                                              1031)),
                         [](const auto& info) {
                             return isa_name(std::get<0>(info.param)) + "_n" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(RowKernelBackend, ReportsThePathThatRuns) {
    const struct {
        cpu::Isa isa;
        int32_t code;
        const char* name;
    } rows[] = {{cpu::Isa::Scalar, 0, "scalar"},
                {cpu::Isa::Neon, 1, "NEON"},
                {cpu::Isa::Avx2, 2, "AVX2"},
                {cpu::Isa::Avx512, 3, "AVX-512"}};
    for (const auto& row : rows) {
        if (!isa_available(row.isa)) continue;
        cpu::limit(row.isa);
        EXPECT_EQ(simd::backend(), row.code);
        EXPECT_STREQ(simd::backend_name(), row.name);
    }
    cpu::limit(cpu::detected());
}

// ---- matrix kernel ----

struct GemmCase {
    size_t M, K, N;
    bool a_transposed, b_transposed;
    size_t pad;  // extra elements at the end of every row of A, B and C
};

std::string case_name(const GemmCase& c) {
    return std::to_string(c.M) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N) +
           (c.a_transposed ? "_At" : "") + (c.b_transposed ? "_Bt" : "") +
           (c.pad ? "_pad" + std::to_string(c.pad) : "");
}

void PrintTo(const GemmCase& c, std::ostream* os) { *os << case_name(c); }

// A stored operand: rows x cols elements of a (possibly transposed, padded) buffer.
struct Operand {
    std::vector<float> data;
    size_t row, col;  // element (r, c) is data[r * row + c * col]

    Operand(size_t rows, size_t cols, bool transposed, size_t pad, uint32_t seed) {
        const size_t outer = transposed ? cols : rows, inner = (transposed ? rows : cols) + pad;
        data = random_values(outer * inner, seed);
        row = transposed ? 1 : inner;
        col = transposed ? inner : 1;
    }
    float at(size_t r, size_t c) const { return data[r * row + c * col]; }
};

using Gemm = test_support::OnIsaPath<std::tuple<cpu::Isa, GemmCase>>;

TEST_P(Gemm, EachElementIsTheAscendingFusedChainFromCsContent) {
    const GemmCase& gc = std::get<1>(GetParam());
    const Operand a(gc.M, gc.K, gc.a_transposed, gc.pad, 11);
    const Operand b(gc.K, gc.N, gc.b_transposed, gc.pad, 12);
    const size_t ldc = gc.N + gc.pad;
    std::vector<float> c = random_values(gc.M * ldc, 13);
    std::vector<float> expected = c;
    for (size_t i = 0; i < gc.M; ++i) {
        for (size_t j = 0; j < gc.N; ++j) {
            float acc = expected[i * ldc + j];
            for (size_t k = 0; k < gc.K; ++k) acc = std::fma(a.at(i, k), b.at(k, j), acc);
            expected[i * ldc + j] = acc;
        }
    }

    gemm_accumulate(gc.M, gc.K, gc.N, a.data.data(), a.row, a.col, b.data.data(), b.row, b.col,
                    c.data(), ldc);

    // Padding included: the kernel must leave it as it was.
    for (size_t p = 0; p < c.size(); ++p) {
        ASSERT_EQ(bits(c[p]), bits(expected[p])) << "row " << p / ldc << " col " << p % ldc;
    }
}

const GemmCase gemm_cases[] = {
    {1, 1, 1, false, false, 0},
    {2, 3, 4, false, false, 0},
    {12, 40, 70, false, false, 0},  // two 32-wide k tiles, a 6-wide last column tile
    {13, 40, 70, true, false, 0},
    {5, 33, 31, false, true, 0},
    {11, 257, 33, true, true, 0},  // k crosses the 256-step block
    {25, 513, 17, false, false, 3},
    {6, 16, 16, false, false, 0},  // exactly one AVX2 tile
    {7, 17, 17, false, true, 2},
    {24, 64, 64, false, false, 0},  // whole AVX-512 tiles
    {23, 65, 65, true, false, 1},
    {100, 19, 1, false, false, 0},  // one column: the transposed solve
    {64, 30, 7, true, true, 2},
    {3, 50, 2, false, false, 0},
    {13, 300, 200, false, false, 1},  // wide enough for A to be packed, ragged everywhere
    {2, 9, 1100, false, false, 0},    // N crosses the 1024-column block
    {37, 0, 5, false, false, 0},      // K = 0 leaves C unchanged
    {0, 5, 9, false, false, 0},
    {4, 5, 0, false, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Gemm,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(gemm_cases)),
                         [](const auto& info) {
                             return isa_name(std::get<0>(info.param)) + "_" +
                                    case_name(std::get<1>(info.param));
                         });

using GemmSpecialValues = test_support::OnIsaPath<std::tuple<cpu::Isa>>;

// Infinities, NaN, signed zeros and subnormals stay in their own elements and round as the
// plain chain does (no flush to zero on any path).
TEST_P(GemmSpecialValues, PropagateOnlyIntoTheirOwnElements) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const size_t M = 14, K = 3, N = 35;
    std::vector<float> A = random_values(M * K, 21), B = random_values(K * N, 22);
    std::vector<float> C(M * N, -0.0f);
    A[0 * K + 1] = inf;
    A[5 * K + 2] = nan;
    B[0 * N + 33] = tiny;
    A[13 * K + 0] = 0.5f;
    B[2 * N + 20] = -0.0f;
    std::vector<float> expected = C;
    for (size_t i = 0; i < M; ++i) {
        for (size_t j = 0; j < N; ++j) {
            float acc = expected[i * N + j];
            for (size_t k = 0; k < K; ++k) acc = std::fma(A[i * K + k], B[k * N + j], acc);
            expected[i * N + j] = acc;
        }
    }
    gemm_accumulate(M, K, N, A.data(), K, 1, B.data(), N, 1, C.data(), N);
    for (size_t p = 0; p < C.size(); ++p) ASSERT_TRUE(same(C[p], expected[p])) << p;
    EXPECT_TRUE(std::isinf(C[0 * N + 3]));
    EXPECT_TRUE(std::isnan(C[5 * N + 3]));
    EXPECT_FALSE(std::isnan(C[4 * N + 3]));
}

INSTANTIATE_TEST_SUITE_P(Paths, GemmSpecialValues,
                         ::testing::Combine(::testing::ValuesIn(isa_paths)),
                         [](const auto& info) { return isa_name(std::get<0>(info.param)); });

}  // namespace
}  // namespace dakro
