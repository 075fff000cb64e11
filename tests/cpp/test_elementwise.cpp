/*
 * Tests add, sub, mul, div and neg on Float32 tensors. A table pairs each binary function with a
 * scalar lambda, so one loop checks every operation against a per-element broadcast reference over
 * many shape pairs. Further tests cover the order of error checks, IEEE special values, operand
 * order with a scalar, that inputs are not modified, and when a result carries an autograd node.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "core/ops.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

using BinaryFn = Tensor (*)(const Tensor&, const Tensor&);

// One entry per binary operation: its name for traces and messages, the tensor function under
// test, and the float operation it must reproduce per element.
struct BinaryOp {
    const char* name;
    BinaryFn fn;
    std::function<float(float, float)> scalar;
};

// A function-local static built on first use. The loops visit add, sub, mul and div in this order.
const std::vector<BinaryOp>& binary_ops() {
    static const std::vector<BinaryOp> ops = {
        {"add", add, [](float x, float y) { return x + y; }},
        {"sub", sub, [](float x, float y) { return x - y; }},
        {"mul", mul, [](float x, float y) { return x * y; }},
        {"div", div, [](float x, float y) { return x / y; }},
    };
    return ops;
}

// Plain reference: for each output element, its coordinates by repeated division, then each
// operand's element read at the right-aligned coordinates (0 along a size-1 dimension).
std::vector<float> broadcast_reference(const Tensor& a, const Tensor& b, const Shape& out,
                                       const std::function<float(float, float)>& f) {
    auto read = [](const Tensor& t, const std::vector<size_t>& coord) {
        // broadcast_read_offset is given the output coordinates and the operand's own dimensions,
        // so each operand is read at its right-aligned position.
        return t.data_as<float>()[broadcast_read_offset(coord, t.shape().dimensions())];
    };
    const auto& dims = out.dimensions();
    std::vector<float> result;
    for (size_t i = 0; i < out.numel(); ++i) {
        // The flat output index becomes output coordinates; for example, index 4 in [2, 3] is (1,
        // 1).
        const std::vector<size_t> coord = coordinates_of(i, dims);
        result.push_back(f(read(a, coord), read(b, coord)));
    }
    return result;
}

// The two operand shapes and the expected result shape; PrintTo makes gtest label a failing case
// by its operand shapes.
struct BroadcastCase {
    Shape a, b, out;
    friend void PrintTo(const BroadcastCase& c, std::ostream* os) {
        *os << c.a.to_string() << " with " << c.b.to_string();
    }
};

class Broadcast : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(Broadcast, EveryOperationMatchesThePlainReference) {
    const BroadcastCase& c = GetParam();
    // Seeds 1 and 2 give the operands different contents, so swapping them changes sub and div.
    const Tensor a = f32_pattern(c.a, 1), b = f32_pattern(c.b, 2);
    for (const BinaryOp& op : binary_ops()) {
        SCOPED_TRACE(op.name);
        const Tensor r = op.fn(a, b);
        EXPECT_EQ(r.shape(), c.out);
        EXPECT_EQ(r.dtype(), DType::Float32);
        // Results are compared as bit patterns, so NaNs and signed zeros must match exactly, which
        // float == would not require.
        EXPECT_EQ(bits(values(r)), bits(broadcast_reference(a, b, c.out, op.scalar)));
        // Neither input requires gradients, so the result must be a leaf with none.
        EXPECT_FALSE(r.requires_grad());
        EXPECT_TRUE(r.is_leaf());
        // The storage check runs only when there are elements: the result must not alias a's
        // buffer.
        if (r.numel() > 0) {
            EXPECT_NE(r.data(), a.data());
        }
    }
}

// The empty cases show that size 1 stretches to 0. {0} with {1} gives {0}, and {2, 1} with {2, 0}
// gives {2, 0}. In {3, 1, 5} with {3, 4, 1}, each size-1 dimension takes the other operand's size.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Broadcast,
    ::testing::Values(BroadcastCase{{2, 3}, {2, 3}, {2, 3}},  // same shape
                      BroadcastCase{{}, {}, {}},              // two scalars
                      BroadcastCase{{2, 3}, {3}, {2, 3}},     // a row against every row
                      BroadcastCase{{2, 1}, {1, 3}, {2, 3}},  // both broadcast
                      BroadcastCase{{}, {2, 3}, {2, 3}},      // rank-0 left operand
                      BroadcastCase{{2, 3}, {}, {2, 3}},      // rank-0 right operand
                      BroadcastCase{{1, 1}, {3}, {1, 3}},     // one element of rank 2
                      BroadcastCase{{4}, {2, 4}, {2, 4}},
                      BroadcastCase{{2, 1, 3}, {4, 1}, {2, 4, 3}},
                      BroadcastCase{{3, 1, 5}, {3, 4, 1}, {3, 4, 5}},
                      BroadcastCase{{5, 1}, {5, 7}, {5, 7}},  // column along each row
                      BroadcastCase{{0}, {1}, {0}}, BroadcastCase{{0, 3}, {3}, {0, 3}},
                      BroadcastCase{{0}, {}, {0}}, BroadcastCase{{2, 1}, {2, 0}, {2, 0}}));

// The message names the left shape, then the right. The second call shows that a zero dimension
// does not broadcast against 2.
TEST(Elementwise, BroadcastMismatchNamesBothShapesInArgumentOrder) {
    const Tensor a = f32_pattern({2, 3}), b = f32_pattern({2}), c = f32_pattern({0});
    for (const BinaryOp& op : binary_ops()) {
        expect_error<std::runtime_error>([&] { op.fn(a, b); },
                                         "Broadcast shape mismatch: [2, 3] vs [2]");
        expect_error<std::runtime_error>([&] { op.fn(c, f32_pattern({2})); },
                                         "Broadcast shape mismatch: [0] vs [2]");
    }
}

TEST(Elementwise, ElementTypeIsCheckedLeftOperandFirst) {
    const Tensor f = f32_pattern({2});
    const Tensor i64 = Tensor::zeros({2}, DType::Int64, Device::cpu());
    const Tensor i32 = Tensor::zeros({3}, DType::Int32, Device::cpu());
    for (const BinaryOp& op : binary_ops()) {
        const std::string prefix =
            std::string(op.name) + ": currently only Float32 is supported, got ";
        // The element-type checks come before the broadcast and dtype-mismatch checks.
        expect_error<std::runtime_error>([&] { op.fn(i64, i32); }, prefix + "int64");
        expect_error<std::runtime_error>([&] { op.fn(f, i32); }, prefix + "int32");
    }
    expect_error<std::runtime_error>([&] { neg(i64); },
                                     "neg: currently only Float32 is supported, got int64");
}

// A default-constructed Tensor has no storage; both argument positions give the same message,
// prefixed by the operation name.
TEST(Elementwise, AbsentTensorIsRefusedBeforeReading) {
    const Tensor absent, x = f32_pattern({3});
    for (const BinaryOp& op : binary_ops()) {
        const std::string message =
            std::string(op.name) + ": tensor has no storage for its elements";
        expect_error<std::runtime_error>([&] { op.fn(absent, x); }, message);
        expect_error<std::runtime_error>([&] { op.fn(x, absent); }, message);
    }
    expect_error<std::runtime_error>([&] { neg(absent); },
                                     "neg: tensor has no storage for its elements");
}

TEST(Elementwise, IeeeSpecialValuesAndOperandOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    // No error is raised on special values: 1/0 is +inf, 0/0 is NaN, and 3e38 + 3e38 overflows the
    // float range to +inf.
    EXPECT_EQ(values(div(f32({}, {1.0f}), f32({}, {0.0f}))), std::vector<float>{inf});
    EXPECT_TRUE(std::isnan(values(div(f32({}, {0.0f}), f32({}, {0.0f})))[0]));
    EXPECT_EQ(values(add(f32({}, {3e38f}), f32({}, {3e38f}))), std::vector<float>{inf});

    // A rank-0 left operand stays on the left.
    const Tensor one = f32({}, {1.0f}), b = f32({3}, {2.0f, 4.0f, -8.0f});
    // 1 − [2, 4, −8] = [−1, −3, 9], while b − 1 gives the negated values, so the rank-0 operand
    // must stay on the left.
    EXPECT_EQ(values(sub(one, b)), (std::vector<float>{-1.0f, -3.0f, 9.0f}));
    EXPECT_EQ(values(div(one, b)), (std::vector<float>{0.5f, 0.25f, -0.125f}));
    EXPECT_EQ(values(sub(b, one)), (std::vector<float>{1.0f, 3.0f, -9.0f}));
}

TEST(Elementwise, NegFlipsOnlyTheSignBit) {
    const float nan_payload = std::bit_cast<float>(0x7fc01234u);
    const Tensor a =
        f32({5}, {0.0f, -0.0f, 1.5f, nan_payload, -std::numeric_limits<float>::infinity()});
    // Each expected word is its input's pattern with only the top bit toggled. So +0 becomes −0,
    // the NaN payload survives and −inf becomes +inf; computing 0 − x would give +0 for x = 0.
    const std::vector<uint32_t> expected = {0x80000000u, 0x00000000u, 0xbfc00000u, 0xffc01234u,
                                            0x7f800000u};
    EXPECT_EQ(bits(values(neg(a))), expected);
    // An empty [0, 2] input keeps its shape.
    EXPECT_EQ(neg(f32_pattern({0, 2})).shape(), Shape({0, 2}));
}

TEST(Elementwise, InputsAreLeftUnchanged) {
    const Tensor a = f32_pattern({2, 3}, 4), b = f32_pattern({3}, 5);
    const std::vector<float> a_before = values(a), b_before = values(b);
    // The results are discarded; only the inputs' bits are checked afterwards.
    for (const BinaryOp& op : binary_ops()) op.fn(a, b);
    neg(a);
    EXPECT_EQ(bits(values(a)), bits(a_before));
    EXPECT_EQ(bits(values(b)), bits(b_before));
}

TEST(Elementwise, ResultCarriesANodeWhenEitherInputRequiresGradients) {
    const Tensor x = leaf(f32_pattern({3})), y = f32_pattern({3});
    for (const BinaryOp& op : binary_ops()) {
        SCOPED_TRACE(op.name);
        // x requires gradients and y does not, and either order must give a non-leaf whose node
        // lists both inputs.
        for (const Tensor& r : {op.fn(x, y), op.fn(y, x)}) {
            EXPECT_TRUE(r.requires_grad());
            EXPECT_FALSE(r.is_leaf());
            ASSERT_NE(r.grad_state()->grad_fn, nullptr);
            EXPECT_EQ(r.grad_state()->grad_fn->inputs.size(), 2u);
        }
    }
    // neg's node has a single input.
    const Tensor n = neg(x);
    EXPECT_FALSE(n.is_leaf());
    ASSERT_NE(n.grad_state()->grad_fn, nullptr);
    EXPECT_EQ(n.grad_state()->grad_fn->inputs.size(), 1u);
}

}  // namespace
}  // namespace dakro
