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
#include "core/kernels/kernel_table.h"
#include "core/simd.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using testing::bits;
using testing::isa_name;
using testing::isa_paths;
using testing::random_values;

// Bit equality, except that any NaN matches any NaN (payload propagation is not specified).
bool same(float x, float y) { return (std::isnan(x) && std::isnan(y)) || bits(x) == bits(y); }

// ---- row kernel ----

using RowKernel = testing::OnIsaPath<std::tuple<cpu::Isa, size_t>>;

TEST_P(RowKernel, EveryElementIsOneFusedStepAndNothingPastTheEnd) {
    const size_t n = std::get<1>(GetParam());
    // Offset by one float so that no vector access is aligned; one guard element past n.
    std::vector<float> src = random_values(n + 2, 1, 1.0f, 6);
    std::vector<float> dst = random_values(n + 2, 2, 1.0f, 6);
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
        EXPECT_EQ(static_cast<int32_t>(row.isa), row.code);
        if (!cpu::available(row.isa)) continue;
        cpu::limit(row.isa);
        EXPECT_EQ(simd::backend(), row.code);
        EXPECT_STREQ(simd::backend_name(), row.name);
    }
    cpu::limit(cpu::detected());
}

TEST(Cap, ScalarAlwaysAppliesAndOtherSetsChangeNothing) {
#if defined(__aarch64__)
    const cpu::Isa foreign = cpu::Isa::Avx512;
#else
    const cpu::Isa foreign = cpu::Isa::Neon;
#endif
    cpu::limit(cpu::Isa::Scalar);
    EXPECT_EQ(cpu::active(), cpu::Isa::Scalar);
    cpu::limit(foreign);
    EXPECT_EQ(cpu::active(), cpu::detected());
    EXPECT_FALSE(cpu::available(foreign));
    EXPECT_TRUE(cpu::available(cpu::Isa::Scalar));
    EXPECT_TRUE(cpu::available(cpu::detected()));
    cpu::limit(cpu::detected());
}

// Every vector path must really run its own kernels: a table entry left at the reference would
// pass every other test here while losing the speed.
TEST(KernelTable, VectorPathsInstallTheirKernels) {
    const kernels::KernelTable reference = {
        .accumulate_row = kernels::accumulate_row_reference,
        .gemm_accumulate = kernels::gemm_accumulate_reference,
        .affine_f64 = kernels::affine_f64_reference,
        .layer_norm_forward = kernels::layer_norm_forward_reference,
        .layer_norm_backward = kernels::layer_norm_backward_reference,
        .sgd_update = kernels::sgd_update_reference,
        .sgd_momentum_update = kernels::sgd_momentum_update_reference,
        .adam_update = kernels::adam_update_reference,
        .erf = kernels::erf_reference,
        .exp = kernels::exp_reference,
        .expf = kernels::expf_reference,
        .scores_f64 = kernels::scores_f64_reference,
        .softmax_f64 = kernels::softmax_f64_reference,
        .weighted_sum_fma = kernels::weighted_sum_fma_reference,
        .weighted_sum_rounded = kernels::weighted_sum_rounded_reference,
        .softmax_grad_f64 = kernels::softmax_grad_f64_reference,
        .gelu = kernels::gelu_reference,
        .softmax_row_sums = kernels::softmax_row_sums_reference,
        .softmax_rows_scaled = kernels::softmax_rows_scaled_reference,
    };
    for (cpu::Isa isa : isa_paths) {
        if (!cpu::available(isa)) continue;
        SCOPED_TRACE(isa_name(isa));
        cpu::limit(isa);
        const kernels::KernelTable& t = kernels::table();
        const bool vector = isa != cpu::Isa::Scalar;
        // arm64 has no vector versions of the double-precision kernels.
        const bool vector_double = vector && isa != cpu::Isa::Neon;
        EXPECT_EQ(t.accumulate_row != reference.accumulate_row, vector);
        EXPECT_EQ(t.gemm_accumulate != reference.gemm_accumulate, vector);
        EXPECT_EQ(t.sgd_update != reference.sgd_update, vector);
        EXPECT_EQ(t.sgd_momentum_update != reference.sgd_momentum_update, vector);
        EXPECT_EQ(t.adam_update != reference.adam_update, vector);
        EXPECT_EQ(t.affine_f64 != reference.affine_f64, vector_double);
        EXPECT_EQ(t.layer_norm_forward != reference.layer_norm_forward, vector_double);
        EXPECT_EQ(t.layer_norm_backward != reference.layer_norm_backward, vector_double);
        // The vector math only on the library it repeats.
        const bool vector_math = vector_double && kernels::vector_math_in_use();
        EXPECT_EQ(t.erf != reference.erf, vector_math);
        EXPECT_EQ(t.exp != reference.exp, vector_math);
        EXPECT_EQ(t.expf != reference.expf, vector_math);
        EXPECT_EQ(t.scores_f64 != reference.scores_f64, vector_double);
        EXPECT_EQ(t.softmax_f64 != reference.softmax_f64, vector_double);
        EXPECT_EQ(t.weighted_sum_fma != reference.weighted_sum_fma, vector_double);
        EXPECT_EQ(t.weighted_sum_rounded != reference.weighted_sum_rounded, vector_double);
        EXPECT_EQ(t.softmax_grad_f64 != reference.softmax_grad_f64, vector_double);
        // These call the table's erf, exp and expf, so they are vector code with either.
        EXPECT_EQ(t.gelu != reference.gelu, vector_double);
        EXPECT_EQ(t.softmax_row_sums != reference.softmax_row_sums, vector_double);
        EXPECT_EQ(t.softmax_rows_scaled != reference.softmax_rows_scaled, vector_double);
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
        data = random_values(outer * inner, seed, 1.0f, 6);
        row = transposed ? 1 : inner;
        col = transposed ? inner : 1;
    }
    float at(size_t r, size_t c) const { return data[r * row + c * col]; }
};

using Gemm = testing::OnIsaPath<std::tuple<cpu::Isa, GemmCase>>;

TEST_P(Gemm, EachElementIsTheAscendingFusedChainFromCsContent) {
    const GemmCase& gc = std::get<1>(GetParam());
    const Operand a(gc.M, gc.K, gc.a_transposed, gc.pad, 11);
    const Operand b(gc.K, gc.N, gc.b_transposed, gc.pad, 12);
    const size_t ldc = gc.N + gc.pad;
    std::vector<float> c = random_values(gc.M * ldc, 13, 1.0f, 6);
    std::vector<float> expected = c;
    for (size_t i = 0; i < gc.M; ++i) {
        for (size_t j = 0; j < gc.N; ++j) {
            float acc = expected[i * ldc + j];
            for (size_t k = 0; k < gc.K; ++k) acc = std::fma(a.at(i, k), b.at(k, j), acc);
            expected[i * ldc + j] = acc;
        }
    }

    kernels::table().gemm_accumulate(gc.M, gc.K, gc.N, a.data.data(), a.row, a.col, b.data.data(),
                                     b.row, b.col, c.data(), ldc);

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
    {11, 257, 33, true, true, 0},   // k crosses the 256-step block
    {30, 300, 50, true, false, 0},  // A packed from its transposed layout, whole and short strips
    {25, 513, 17, false, false, 3},
    {6, 16, 16, false, false, 0},  // exactly one AVX2 tile
    {7, 17, 17, false, true, 2},
    {24, 64, 64, false, false, 0},  // whole AVX-512 tiles
    {23, 65, 65, true, false, 1},
    {100, 19, 1, false, false, 0},  // one column: the transposed solve
    {64, 30, 7, true, true, 2},
    {3, 50, 2, false, false, 0},
    {13, 300, 200, false, false, 1},  // wide enough for A to be packed, ragged everywhere
    {2, 9, 1100, false, false, 0},    // N crosses two 512-column blocks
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

using GemmSpecialValues = testing::OnIsaPath<std::tuple<cpu::Isa>>;

// Infinities, NaN, signed zeros and subnormals stay in their own elements and round as the
// plain chain does (no flush to zero on any path).
TEST_P(GemmSpecialValues, PropagateOnlyIntoTheirOwnElements) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const size_t M = 14, K = 3, N = 35;
    std::vector<float> A = random_values(M * K, 21, 1.0f, 6), B = random_values(K * N, 22, 1.0f, 6);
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
    kernels::table().gemm_accumulate(M, K, N, A.data(), K, 1, B.data(), N, 1, C.data(), N);
    for (size_t p = 0; p < C.size(); ++p) ASSERT_TRUE(same(C[p], expected[p])) << p;
    EXPECT_TRUE(std::isinf(C[0 * N + 3]));
    EXPECT_TRUE(std::isnan(C[5 * N + 3]));
    EXPECT_FALSE(std::isnan(C[4 * N + 3]));
}

INSTANTIATE_TEST_SUITE_P(Paths, GemmSpecialValues,
                         ::testing::Combine(::testing::ValuesIn(isa_paths)),
                         [](const auto& info) { return isa_name(std::get<0>(info.param)); });

// ---- double affine kernel ----

struct AffineCase {
    size_t rows, in, out;
    bool bias;
    size_t pad;  // extra elements at the end of every row of x and y
};

std::string case_name(const AffineCase& c) {
    return std::to_string(c.rows) + "x" + std::to_string(c.in) + "x" + std::to_string(c.out) +
           (c.bias ? "_bias" : "") + (c.pad ? "_pad" + std::to_string(c.pad) : "");
}

void PrintTo(const AffineCase& c, std::ostream* os) { *os << case_name(c); }

// The contract written plainly: acc = 0.0, acc += double(x) * double(w) for i ascending, then
// + double(b), rounded once to float; y's padding is left alone.
std::vector<float> affine_reference(const AffineCase& c, const std::vector<float>& x,
                                    const std::vector<float>& w, const std::vector<float>& b,
                                    std::vector<float> y) {
    const size_t ldx = c.in + c.pad, ldy = c.out + c.pad;
    for (size_t r = 0; r < c.rows; ++r) {
        for (size_t k = 0; k < c.out; ++k) {
            double acc = 0.0;
            for (size_t i = 0; i < c.in; ++i) {
                acc = acc + double(x[r * ldx + i]) * double(w[i * c.out + k]);
            }
            if (c.bias) acc = acc + double(b[k]);
            y[r * ldy + k] = static_cast<float>(acc);
        }
    }
    return y;
}

using Affine = testing::OnIsaPath<std::tuple<cpu::Isa, AffineCase>>;

TEST_P(Affine, EachOutputIsTheAscendingDoubleChainRoundedOnce) {
    const AffineCase& c = std::get<1>(GetParam());
    const size_t ldx = c.in + c.pad, ldy = c.out + c.pad;
    // Random values, then the same with x[r][1] w[1][k] = 2^60 and x[r][in-1] w[in-1][k] = -2^60:
    // every other term vanishes next to 2^60 and the two cancel, so only a sum from 0.0 in
    // ascending order with the bias added last leaves exactly the bias.
    for (bool cancelling : {false, true}) {
        SCOPED_TRACE(cancelling ? "cancelling" : "random");
        std::vector<float> x = random_values(c.rows * ldx, 31, 1.0f, 6);
        std::vector<float> w = random_values(c.in * c.out, 32, 1.0f, 6);
        const std::vector<float> b = random_values(c.out, 33, 1.0f, 6);
        if (cancelling && c.in >= 3) {
            for (size_t r = 0; r < c.rows; ++r) x[r * ldx + 1] = x[r * ldx + c.in - 1] = 0x1p30f;
            for (size_t k = 0; k < c.out; ++k) {
                w[1 * c.out + k] = 0x1p30f;
                w[(c.in - 1) * c.out + k] = -0x1p30f;
            }
        }
        std::vector<float> y = random_values(c.rows * ldy, 34, 1.0f, 6);
        const std::vector<float> expected = affine_reference(c, x, w, b, y);

        kernels::table().affine_f64(c.rows, c.in, c.out, x.data(), ldx, w.data(),
                                    c.bias ? b.data() : nullptr, y.data(), ldy);

        for (size_t p = 0; p < y.size(); ++p) {
            ASSERT_EQ(bits(y[p]), bits(expected[p])) << "row " << p / ldy << " col " << p % ldy;
        }
    }
}

const AffineCase affine_cases[] = {
    {1, 1, 1, true, 0},      {7, 11, 13, true, 0},
    {13, 37, 45, true, 3},   {6, 8, 8, false, 0},  // exactly one AVX2 block
    {12, 16, 32, true, 0},                         // exactly two AVX-512 blocks
    {5, 9, 70, false, 2},    {19, 130, 33, true, 1},
    {2, 64, 3, true, 5},     {3, 0, 5, true, 1},  // no terms: the bias alone
    {3, 0, 5, false, 0},     {0, 4, 4, true, 0},
    {7, 1024, 100, true, 0},  // the column panels in more than one group
    {8, 2050, 45, false, 1},  // a panel larger than a group
    {31, 513, 65, true, 2},   // long rows, a partial row block and a one-column last panel
};

INSTANTIATE_TEST_SUITE_P(Shapes, Affine,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(affine_cases)),
                         [](const auto& info) {
                             return isa_name(std::get<0>(info.param)) + "_" +
                                    case_name(std::get<1>(info.param));
                         });

// ---- GELU ----

constexpr double sqrt_2 = 1.4142135623730951, sqrt_2pi = 2.5066282746310002;

// n values over several binades around the GELU's working range, with the special values, the
// ends of the erf intervals (|z| / sqrt 2 = 0.84375, 1.25, 2.857, 6) and the far tails where the
// slope's exp underflows spread among them.
std::vector<float> gelu_inputs(size_t n) {
    std::vector<float> z = random_values(n, 41, 4.0f, 4);
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min(),
                              1e-30f,
                              static_cast<float>(0.84375 * sqrt_2),
                              static_cast<float>(-1.25 * sqrt_2),
                              static_cast<float>(2.857142857 * sqrt_2),
                              static_cast<float>(-6.0 * sqrt_2),
                              38.0f,
                              -38.0f,
                              -1e20f,
                              3e38f};
    for (size_t i = 0; i < n; ++i) {
        if (i % 5 == 2) z[i] = specials[(i / 5) % std::size(specials)];
    }
    return z;
}

using Gelu = testing::OnIsaPath<std::tuple<cpu::Isa, size_t>>;

// The contract written plainly, in place and apart, with and without the slope.
TEST_P(Gelu, EachElementIsThePlainDoubleExpression) {
    const size_t n = std::get<1>(GetParam());
    const std::vector<float> z = gelu_inputs(n);
    std::vector<float> a_ref(n), slope_ref(n);
    for (size_t i = 0; i < n; ++i) {
        const double v = z[i];
        const double e = std::erf(v / sqrt_2) + 1.0;
        a_ref[i] = static_cast<float>((v * 0.5) * e);
        slope_ref[i] =
            static_cast<float>(std::fma(v, std::exp((v * -0.5) * v) / sqrt_2pi, e * 0.5));
    }
    const kernels::KernelTable& k = kernels::table();
    auto expect_same = [&](const std::vector<float>& got, const std::vector<float>& want,
                           const char* what) {
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(same(got[i], want[i])) << what << " at " << i << ", z = " << z[i];
        }
    };
    // One guard element past n on every output.
    std::vector<float> a(n + 1, 7.0f), slope(n + 1, 7.0f);
    k.gelu(z.data(), a.data(), slope.data(), n);
    expect_same(a, a_ref, "a");
    expect_same(slope, slope_ref, "slope");
    EXPECT_EQ(a[n], 7.0f);
    EXPECT_EQ(slope[n], 7.0f);

    std::vector<float> in_place = z;
    k.gelu(in_place.data(), in_place.data(), nullptr, n);
    expect_same(in_place, a_ref, "a in place");

    std::vector<float> slope_in_place = z;
    k.gelu(slope_in_place.data(), a.data(), slope_in_place.data(), n);
    expect_same(a, a_ref, "a beside the slope in place");
    expect_same(slope_in_place, slope_ref, "slope in place");
}

INSTANTIATE_TEST_SUITE_P(Lengths, Gelu,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::Values(0, 1, 3, 7, 13, 100, 511, 512, 513,
                                                              1031, 2053)),
                         [](const auto& info) {
                             return isa_name(std::get<0>(info.param)) + "_n" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- softmax rows of the loss ----

struct SoftmaxCase {
    size_t rows, n;
};

void PrintTo(const SoftmaxCase& c, std::ostream* os) { *os << c.rows << "x" << c.n; }

// Rows of spread values with, cycling over the rows: a NaN first (it stays the maximum), a NaN
// later (passed over), -0 then +0 as the largest values (the first zero is the maximum), +0 then
// -0, an infinity, and a maximum in the last column. The two zeros sit in columns 20 and 33 where
// the rows are long enough: the later one in a lower lane of every vector path, so that lanes
// combined in their own order would pick it.
std::vector<float> softmax_inputs(const SoftmaxCase& c) {
    std::vector<float> x = random_values(c.rows * c.n, 51, 8.0f, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (size_t r = 0; r < c.rows; ++r) {
        float* row = x.data() + r * c.n;
        const size_t last = c.n - 1, mid = c.n / 2;
        const size_t zero1 = c.n > 33 ? 20 : mid / 2, zero2 = c.n > 33 ? 33 : last;
        switch (r % 8) {
            case 1:
                row[0] = nan;
                break;
            case 2:
                row[mid] = nan;
                break;
            case 3:
            case 4:
                for (size_t j = 0; j < c.n; ++j) row[j] = -std::fabs(row[j]) - 1.0f;
                row[zero1] = r % 8 == 3 ? -0.0f : 0.0f;
                row[zero2] = r % 8 == 3 ? 0.0f : -0.0f;
                break;
            case 5:
                row[mid] = inf;
                break;
            case 6:
                row[last] = 100.0f;
                break;
            default:
                break;
        }
    }
    return x;
}

float plain_row_max(const float* row, size_t n) {
    float m = row[0];
    for (size_t j = 1; j < n; ++j) m = row[j] > m ? row[j] : m;
    return m;
}

using SoftmaxRows = testing::OnIsaPath<std::tuple<cpu::Isa, SoftmaxCase>>;

TEST_P(SoftmaxRows, MaximumSumsAndScaledRowsMatchThePlainLoops) {
    const SoftmaxCase& c = std::get<1>(GetParam());
    const std::vector<float> x = softmax_inputs(c);
    const float scale = -0.3f;
    std::vector<float> max(c.rows + 1, 7.0f), y(c.rows * c.n + 1, 7.0f);
    std::vector<double> sum(c.rows + 1, 7.0);
    kernels::table().softmax_row_sums(x.data(), c.rows, c.n, max.data(), sum.data());
    kernels::table().softmax_rows_scaled(x.data(), c.rows, c.n, scale, y.data());
    for (size_t r = 0; r < c.rows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const float* row = x.data() + r * c.n;
        const float m = plain_row_max(row, c.n);
        double s = 0.0;
        for (size_t j = 0; j < c.n; ++j) s = s + std::exp(double(row[j] - m));
        std::vector<float> e(c.n);
        float sf = 0.0f;
        for (size_t j = 0; j < c.n; ++j) {
            e[j] = std::exp(row[j] - m);
            sf = sf + e[j];
        }
        const float inv = 1.0f / sf;
        ASSERT_TRUE(same(max[r], m)) << max[r] << " vs " << m;
        ASSERT_TRUE((std::isnan(sum[r]) && std::isnan(s)) || bits(sum[r]) == bits(s));
        for (size_t j = 0; j < c.n; ++j) {
            ASSERT_TRUE(same(y[r * c.n + j], e[j] * (scale * inv))) << "column " << j;
        }
    }
    EXPECT_EQ(max[c.rows], 7.0f);
    EXPECT_EQ(sum[c.rows], 7.0);
    EXPECT_EQ(y[c.rows * c.n], 7.0f);
}

const SoftmaxCase softmax_cases[] = {{1, 1},  {3, 5},    {9, 31},   {17, 33},
                                     {8, 64}, {10, 256}, {5, 1000}, {2, 1031}};

INSTANTIATE_TEST_SUITE_P(Shapes, SoftmaxRows,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(softmax_cases)),
                         [](const auto& info) {
                             const SoftmaxCase& c = std::get<1>(info.param);
                             return isa_name(std::get<0>(info.param)) + "_" +
                                    std::to_string(c.rows) + "x" + std::to_string(c.n);
                         });

}  // namespace
}  // namespace dakro
