/*
 * Tests of the reductions sum, mean, max and min, of dot and of transpose, comparing results bit
 * for bit against plain loops so that rounding order, NaN handling and signed zeros all matter.
 * Parameterized suites drive the sum-order, extreme-value and transpose cases. Other tests pin
 * error messages and the order of checks, and whether a result gets an autograd node. They also
 * pin when transpose hands back its input rather than new storage.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "core/ops.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// EXPECT rather than ASSERT is used on the shape, so a non-scalar result is reported and its first
// element is still read.
float scalar(const Tensor& t) {
    EXPECT_EQ(t.shape(), Shape());
    return t.data_as<float>()[0];
}

using UnaryFn = Tensor (*)(const Tensor&);

struct SumCase {
    std::vector<float> input;
    float sum;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const SumCase& c, std::ostream* os) {
    *os << "sum of " << c.input.size() << " values";
}

class SumOrder : public ::testing::TestWithParam<SumCase> {};

// Single precision in flat order from +0.0: the rounding of every partial sum shows.
TEST_P(SumOrder, AccumulatesInElementOrder) {
    const SumCase& c = GetParam();
    const Tensor t = f32({c.input.size()}, c.input);
    EXPECT_EQ(bits({scalar(sum(t))}), bits({c.sum}));
}

// In float, 1e8 + 1 rounds back to 1e8 because neighbouring values there are 8 apart, so the first
// case loses the 1 and ends at 0, while the second cancels first and keeps 1.
INSTANTIATE_TEST_SUITE_P(Cases, SumOrder,
                         ::testing::Values(SumCase{{1e8f, 1.0f, -1e8f}, 0.0f},
                                           SumCase{{1e8f, -1e8f, 1.0f}, 1.0f},
                                           SumCase{{-0.0f}, 0.0f},  // +0.0 start wins
                                           SumCase{{-0.0f, -0.0f}, 0.0f}, SumCase{{}, 0.0f}));

TEST(Reduction, SumAndMeanMatchAPlainLoop) {
    const Tensor t = f32_pattern({7, 13}, 3);
    float acc = 0.0f;
    for (float v : values(t)) acc = acc + v;
    EXPECT_EQ(bits({scalar(sum(t))}), bits({acc}));
    // The 7 by 13 pattern has 91 elements, so mean must be exactly the single-precision sum
    // divided by 91.
    EXPECT_EQ(bits({scalar(mean(t))}), bits({acc / 91.0f}));
    EXPECT_EQ(scalar(mean(f32({2}, {1.0f, 2.0f}))), 1.5f);
    // A sum over zero elements is allowed and gives 0, unlike mean, max and min, which reject
    // empty input below.
    EXPECT_EQ(scalar(sum(Tensor::zeros({2, 0}, DType::Float32, Device::cpu()))), 0.0f);
    EXPECT_EQ(scalar(sum(f32({}, {2.5f}))), 2.5f);
}

struct ExtremeCase {
    const char* op;
    std::vector<float> input;
    float expected;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const ExtremeCase& c, std::ostream* os) {
    *os << c.op << " of " << c.input.size() << " values";
}

class Extremes : public ::testing::TestWithParam<ExtremeCase> {};

// An element replaces the current extreme only when the comparison is true. Any comparison with
// NaN is false, so a leading NaN survives and a trailing NaN is ignored, and 0.0 does not beat
// -0.0 because they compare equal.
TEST_P(Extremes, FirstElementStaysUnlessBeatenByAnOrderedComparison) {
    const ExtremeCase& c = GetParam();
    const Tensor t = f32({c.input.size()}, c.input);
    const float r = scalar(std::string(c.op) == "max" ? max(t) : min(t));
    EXPECT_EQ(bits({r}), bits({c.expected}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Extremes,
                         ::testing::Values(ExtremeCase{"max", {1.0f, 5.0f, -3.0f, 5.0f}, 5.0f},
                                           ExtremeCase{"min", {1.0f, 5.0f, -3.0f, 5.0f}, -3.0f},
                                           ExtremeCase{"max", {kNaN, 1.0f}, kNaN},
                                           ExtremeCase{"max", {1.0f, kNaN}, 1.0f},
                                           ExtremeCase{"min", {kNaN, 1.0f}, kNaN},
                                           ExtremeCase{"min", {1.0f, kNaN}, 1.0f},
                                           ExtremeCase{"max", {-0.0f, 0.0f}, -0.0f},
                                           ExtremeCase{"min", {0.0f, -0.0f}, 0.0f},
                                           ExtremeCase{"max",
                                                       {-std::numeric_limits<float>::infinity()},
                                                       -std::numeric_limits<float>::infinity()}));

TEST(Reduction, EmptyAbsentAndWrongTypeInputsFail) {
    const Tensor empty = Tensor::zeros({0}, DType::Float32, Device::cpu());
    expect_error<std::runtime_error>([&] { mean(empty); },
                                     "mean: cannot calculate mean of empty tensor");
    expect_error<std::runtime_error>([&] { max(empty); },
                                     "max: cannot calculate maximum of empty tensor");
    expect_error<std::runtime_error>([&] { min(empty); },
                                     "min: cannot calculate minimum of empty tensor");

    // A default-constructed Tensor has no storage; the Int32 tensor is empty as well, so its error
    // shows that the type check runs first.
    const Tensor absent, ints = Tensor::zeros({0}, DType::Int32, Device::cpu());
    const std::vector<std::pair<const char*, UnaryFn>> ops = {
        {"sum", sum}, {"mean", mean}, {"max", max}, {"min", min}};
    for (const auto& [name, fn] : ops) {
        expect_error<std::runtime_error>(
            [&] { fn(absent); }, std::string(name) + ": tensor has no storage for its elements");
        // The element type is checked before emptiness.
        expect_error<std::runtime_error>(
            [&] { fn(ints); },
            std::string(name) + ": currently only Float32 is supported, got int32");
    }
}

// x does not require gradients while y comes from the leaf helper; each reduction of y must be a
// non-leaf whose grad_fn records exactly the one input.
TEST(Reduction, ResultsAttachANodeOnlyForGradientInputs) {
    const Tensor x = f32_pattern({4}), y = leaf(f32_pattern({4}));
    for (UnaryFn fn : {UnaryFn(sum), UnaryFn(mean), UnaryFn(max), UnaryFn(min)}) {
        EXPECT_FALSE(fn(x).requires_grad());
        const Tensor r = fn(y);
        EXPECT_FALSE(r.is_leaf());
        ASSERT_NE(r.grad_state()->grad_fn, nullptr);
        EXPECT_EQ(r.grad_state()->grad_fn->inputs.size(), 1u);
    }
}

TEST(Dot, IsAFusedMultiplyAddChainFromPositiveZero) {
    const Tensor a = f32_pattern({37}, 5), b = f32_pattern({37}, 6);
    float acc = 0.0f;
    // Each step fuses multiply and add with a single rounding, starting from +0.0 and running in
    // index order, which the kernel must follow to match bits.
    for (size_t i = 0; i < 37; ++i) acc = std::fma(values(a)[i], values(b)[i], acc);
    EXPECT_EQ(bits({scalar(dot(a, b))}), bits({acc}));

    // fma(1 + 2^-13, 1 - 2^-13, -1) is exactly -2^-26; a rounded product would give 0.
    const Tensor u = f32({2}, {1.0f, 1.0f + 0x1p-13f}), v = f32({2}, {-1.0f, 1.0f - 0x1p-13f});
    EXPECT_EQ(scalar(dot(u, v)), -0x1p-26f);

    const Tensor e = Tensor::zeros({0}, DType::Float32, Device::cpu());
    // An empty dot product returns +0.0, checked by bits so that -0.0 would fail.
    EXPECT_EQ(bits({scalar(dot(e, e))}), bits({0.0f}));
}

// For each operand the element type is checked before the rank, and the rank before matching
// lengths.
TEST(Dot, ChecksRunInOrder) {
    const Tensor v2 = f32_pattern({2}), v3 = f32_pattern({3}), m = f32_pattern({2, 2});
    const Tensor i64 = Tensor::zeros({2, 2}, DType::Int64, Device::cpu());
    expect_error<std::runtime_error>([&] { dot(i64, m); },
                                     "dot: currently only Float32 is supported, got int64");
    expect_error<std::runtime_error>([&] { dot(m, i64); },
                                     "dot: currently only Float32 is supported, got int64");
    // A [2, 2] operand fails even though its element count would match a length-4 vector.
    expect_error<std::runtime_error>([&] { dot(m, f32_pattern({4})); },
                                     "dot: both tensors must be 1D");
    expect_error<std::runtime_error>([&] { dot(v2, v3); }, "dot: vector sizes must match");
}

// Plain reference: result element at coordinates c reads t at c with dim0 and dim1 exchanged.
std::vector<float> transpose_reference(const Tensor& t, size_t dim0, size_t dim1) {
    std::vector<size_t> dims = t.shape().dimensions();
    std::swap(dims[dim0], dims[dim1]);
    const Shape out(dims);
    std::vector<float> result;
    for (size_t i = 0; i < out.numel(); ++i) {
        std::vector<size_t> c = coordinates_of(i, dims);
        std::swap(c[dim0], c[dim1]);
        size_t offset = 0;
        // Horner's rule over the input dimensions gives the row-major offset; for input {2, 3} and
        // swapped coordinates {1, 2} it is 1 * 3 + 2 = 5.
        for (size_t d = 0; d < c.size(); ++d) offset = offset * t.shape()[d] + c[d];
        result.push_back(t.data_as<float>()[offset]);
    }
    return result;
}

struct TransposeCase {
    Shape input;
    size_t dim0, dim1;
    Shape out;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const TransposeCase& c, std::ostream* os) {
    *os << c.input.to_string() << " " << c.dim0 << "<->" << c.dim1;
}

class Transposes : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(Transposes, MatchPlainReference) {
    const TransposeCase& c = GetParam();
    const Tensor t = f32_pattern(c.input, 7);
    const Tensor r = transpose(t, c.dim0, c.dim1);
    EXPECT_EQ(r.shape(), c.out);
    EXPECT_EQ(bits(values(r)), bits(transpose_reference(t, c.dim0, c.dim1)));
}

// Cases give the two dimensions in either order, move zero-sized dimensions to either end, and
// include larger sizes such as 40 by 70 and 33 by 65.
INSTANTIATE_TEST_SUITE_P(Cases, Transposes,
                         ::testing::Values(TransposeCase{{2, 3}, 0, 1, {3, 2}},
                                           TransposeCase{{2, 3, 4}, 0, 2, {4, 3, 2}},
                                           TransposeCase{{2, 3, 4}, 2, 1, {2, 4, 3}},
                                           TransposeCase{{2, 3, 4, 5}, 1, 3, {2, 5, 4, 3}},
                                           TransposeCase{{3, 0, 2}, 0, 2, {2, 0, 3}},
                                           TransposeCase{{2, 0, 3}, 1, 2, {2, 3, 0}},
                                           TransposeCase{{2, 40, 70}, 1, 2, {2, 70, 40}},
                                           TransposeCase{{33, 65}, 1, 0, {65, 33}}));

TEST(Transpose, DefaultFormSwapsTheLastTwoDimensions) {
    const Tensor t = f32_pattern({2, 3, 4});
    const Tensor r = transpose(t);
    EXPECT_EQ(r.shape(), Shape({2, 4, 3}));
    EXPECT_EQ(bits(values(r)), bits(transpose_reference(t, 1, 2)));
    // Swapping two distinct dimensions produces new storage rather than a view of t.
    EXPECT_NE(r.data(), t.data());
}

TEST(Transpose, NothingToSwapReturnsTheSameTensor) {
    Tensor v = leaf(f32_pattern({3})), m = f32_pattern({2, 3});
    // A 1D tensor under the default form and any call with equal dimensions return the input
    // itself, sharing both data and gradient state.
    for (const auto& [input, result] :
         {std::pair{v, transpose(v)}, std::pair{m, transpose(m, 1, 1)},
          std::pair{m, transpose(m, 0, 0)}}) {
        EXPECT_EQ(result.data(), input.data());
        EXPECT_EQ(result.grad_state(), input.grad_state());
    }
    // Writing through the result changes the input.
    Tensor alias = transpose(v);
    alias.data_as<float>()[0] = 42.0f;
    EXPECT_EQ(v.data_as<float>()[0], 42.0f);
    const Tensor s;
    // A default-constructed Tensor also keeps its gradient state through the default form.
    EXPECT_EQ(transpose(s).grad_state(), s.grad_state());
}

TEST(Transpose, Errors) {
    const Tensor t = f32_pattern({2, 3, 4}),
                 ints = Tensor::zeros({2, 2}, DType::Int8, Device::cpu());
    expect_error<std::out_of_range>([&] { transpose(t, 0, 3); },
                                    "transpose: dimension out of range");
    expect_error<std::out_of_range>([&] { transpose(t, 3, 0); },
                                    "transpose: dimension out of range");
    // A 0-d tensor has no dimension 0, so even 0, 0 is out of range there.
    expect_error<std::out_of_range>([&] { transpose(f32({}, {1.0f}), 0, 0); },
                                    "transpose: dimension out of range");
    expect_error<std::runtime_error>([&] { transpose(ints); },
                                     "transpose: currently only Float32 is supported, got int8");
    // Dimension 5 is out of range, yet the Int8 type error is reported, so the type check precedes
    // the range check.
    expect_error<std::runtime_error>([&] { transpose(ints, 0, 5); },
                                     "transpose: currently only Float32 is supported, got int8");
}

}  // namespace
}  // namespace dakro
