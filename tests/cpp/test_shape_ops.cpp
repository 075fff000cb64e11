/*
 * Tests the shape operations of the tensor core: reshape, flatten, squeeze, unsqueeze,
 * concatenate, stack, index, slice, transpose, and the shape handling of add and matmul. Inputs
 * mostly come from iota, which puts the float i at flat position i, so reading the elements back
 * shows whether their order survived. A ShapeCase table of input shape, operation and expected
 * output shape drives two suites: one checks that the shape-only operations keep element order,
 * and the other checks that tensors with zero bytes but about 2^40 rows return at once. Error
 * tests rely on expect_error matching the exact exception type and message. Each failing call is
 * built so that all the earlier checks pass, which pins down the order in which the checks run. A
 * last suite runs the copying operations over six element types and compares raw element bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ops.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// A tensor whose element i holds the float i (Float32 shapes only).
Tensor iota(const Shape& shape) {
    Tensor t(shape, DType::Float32, Device::cpu());
    // Because flat position i holds i, any reordering shows up as values out of sequence. A shape
    // with a zero dimension leaves the loop with nothing to do.
    for (size_t i = 0; i < t.numel(); ++i) t.data_as<float>()[i] = static_cast<float>(i);
    return t;
}

// Gives the same vector type that values() returns, so EXPECT_EQ can compare them; floats({}) is
// the empty vector.
std::vector<float> floats(std::initializer_list<float> v) { return v; }

TEST(Reshape, KeepsFlatOrderAndCopies) {
    // leaf marks a copy as requiring gradients, so the later checks show that reshape does not
    // carry that flag over.
    const Tensor t = leaf(iota({2, 3}));
    const Tensor r = reshape(t, {3, 2});
    EXPECT_EQ(r.shape(), Shape({3, 2}));
    EXPECT_EQ(values(r), values(t));
    // Different data pointers show that the result has its own storage rather than sharing t's
    // bytes.
    EXPECT_NE(r.data(), t.data());
    EXPECT_FALSE(r.requires_grad());  // shape operations build no node
    EXPECT_TRUE(r.is_leaf());
    // The message names both shapes and their element counts: [2, 3] holds 2*3 = 6 elements and
    // [4] holds 4, so they cannot match.
    expect_error<std::runtime_error>(
        [&] { reshape(t, {4}); },
        "reshape: cannot reshape [2, 3] with 6 elements into [4] with 4 elements");
    // The absent tensor holds no bytes: the result is zero-filled.
    EXPECT_EQ(values(reshape(Tensor(), Shape({1, 1}))), floats({0.0f}));
}

// One row of a shape table, shared by the ShapeOnly and ZeroByteRows suites: name becomes the
// test's suffix and its printed form, op is applied to a tensor of shape input, and out is the
// shape the result must have.
struct ShapeCase {
    const char* name;
    Shape input;
    std::function<Tensor(const Tensor&)> op;
    Shape out;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ShapeOnly : public ::testing::TestWithParam<ShapeCase> {};

// flatten, squeeze and unsqueeze change only the shape; the elements keep their flat order.
TEST_P(ShapeOnly, ChangesShapeKeepsElements) {
    const ShapeCase& c = GetParam();
    // An iota input lets the comparison below check that the flat order is unchanged, not just the
    // element count.
    const Tensor t = iota(c.input);
    const Tensor r = c.op(t);
    EXPECT_EQ(r.shape(), c.out);
    EXPECT_EQ(values(r), values(t));
}

// Worked cases: flatten_1_2 merges 3*4 into 12, giving {2, 12}; flatten_1_1 merges one dimension
// and changes nothing; flatten_zero merges 2*0 into 0; squeeze without a dimension drops every
// size-1 dimension, so {1, 1} becomes a scalar, while squeeze_dim drops only dimension 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOnly,
    ::testing::Values(
        ShapeCase{"flatten_scalar", {}, [](const Tensor& t) { return flatten(t); }, {1}},
        ShapeCase{"flatten_all", {2, 3, 4}, [](const Tensor& t) { return flatten(t); }, {24}},
        ShapeCase{
            "flatten_1_2", {2, 3, 4}, [](const Tensor& t) { return flatten(t, 1, 2); }, {2, 12}},
        ShapeCase{
            "flatten_1_1", {2, 3, 4}, [](const Tensor& t) { return flatten(t, 1, 1); }, {2, 3, 4}},
        ShapeCase{
            "flatten_zero", {2, 0, 4}, [](const Tensor& t) { return flatten(t, 0, 1); }, {0, 4}},
        ShapeCase{"squeeze", {1, 3, 1}, [](const Tensor& t) { return squeeze(t); }, {3}},
        ShapeCase{"squeeze_all_ones", {1, 1}, [](const Tensor& t) { return squeeze(t); }, {}},
        ShapeCase{"squeeze_dim", {1, 3, 1}, [](const Tensor& t) { return squeeze(t, 2); }, {1, 3}},
        ShapeCase{
            "unsqueeze_end", {2, 3}, [](const Tensor& t) { return unsqueeze(t, 2); }, {2, 3, 1}},
        ShapeCase{
            "unsqueeze_front", {2, 3}, [](const Tensor& t) { return unsqueeze(t, 0); }, {1, 2, 3}},
        ShapeCase{"unsqueeze_scalar", {}, [](const Tensor& t) { return unsqueeze(t, 0); }, {1}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// A tensor without bytes may still count 2^40 rows: every operation must return without
// walking them (a walk per row would take hours).
constexpr size_t kManyRows = size_t{1} << 40;

class ZeroByteRows : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ZeroByteRows, ReturnAtOnce) {
    const ShapeCase& c = GetParam();
    // A zero in the shape makes numel 0, so zeros allocates no bytes even though the leading
    // dimension counts 2^40 rows.
    const Tensor r = c.op(Tensor::zeros(c.input, DType::Float32, Device::cpu()));
    EXPECT_EQ(r.shape(), c.out);
    // Zero bytes shows that the result, like the input, carries the large count only in its shape.
    EXPECT_EQ(r.nbytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ZeroByteRows,
    ::testing::Values(
        ShapeCase{"concatenate_inner",
                  {kManyRows, 0},
                  [](const Tensor& t) {
                      // Joining along the size-0 dimension gives 0 + 0 = 0 columns, while the 2^40
                      // rows stay as they are.
                      return concatenate({t, t}, 1);
                  },
                  {kManyRows, 0}},
        ShapeCase{"concatenate_outer",
                  {kManyRows, 3, 0},
                  [](const Tensor& t) {
                      // Dimension 1 grows from 3 + 3 to 6; the trailing 0 keeps the result empty.
                      return concatenate({t, t}, 1);
                  },
                  {kManyRows, 6, 0}},
        ShapeCase{"concatenate_rows",
                  {kManyRows, 0},
                  [](const Tensor& t) {
                      // Joining along rows gives 2 * 2^40 = 2^41 rows, which still fits in 64
                      // bits.
                      return concatenate({t, t}, 0);
                  },
                  {2 * kManyRows, 0}},
        ShapeCase{"stack",
                  {kManyRows, 0},
                  [](const Tensor& t) {
                      // The new size-2 dimension goes in at position 1, between the rows and the
                      // empty last dimension.
                      return stack({t, t}, 1);
                  },
                  {kManyRows, 2, 0}},
        ShapeCase{"slice",
                  {kManyRows, 0},
                  [](const Tensor& t) { return slice(t, 0, 0, kManyRows, 1); },
                  {kManyRows, 0}},
        ShapeCase{"transpose_last",
                  {kManyRows, 0},
                  [](const Tensor& t) { return transpose(t); },
                  {0, kManyRows}},
        ShapeCase{"transpose_outer",
                  {kManyRows, 2, 0},
                  [](const Tensor& t) { return transpose(t, 0, 1); },
                  {2, kManyRows, 0}},
        ShapeCase{"add_broadcast",
                  {kManyRows, 0},
                  [](const Tensor& t) {
                      // The {1, 0} operand broadcasts across all 2^40 rows; the result has no
                      // elements.
                      return add(t, Tensor::zeros({1, 0}, DType::Float32, Device::cpu()));
                  },
                  {kManyRows, 0}},
        ShapeCase{"matmul",
                  {kManyRows, 0},
                  [](const Tensor& t) {
                      // [2^40, 0] times [0, 0] gives [2^40, 0]: there is no inner product to form
                      // and no output element.
                      return matmul(t, Tensor::zeros({0, 0}, DType::Float32, Device::cpu()));
                  },
                  {kManyRows, 0}},
        ShapeCase{"flatten",
                  {kManyRows, kManyRows, 0},
                  [](const Tensor& t) { return flatten(t, 1, 2); },
                  {kManyRows, 0}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(ShapeOps, DimensionsThatOverflowAreRefused) {
    // Each tensor counts 2^62 rows and no bytes; four of them would sum to 2^64 rows, one more
    // than size_t can hold.
    const Tensor quarter = Tensor::zeros({size_t{1} << 62, 0}, DType::Float32, Device::cpu());
    expect_error<std::overflow_error>(
        [&] {
            concatenate({quarter, quarter, quarter, quarter}, 0);
        },
        "concatenate: size of dimension 0 overflows 64 bits");
    // Three quarters still fit.
    EXPECT_EQ(concatenate({quarter, quarter, quarter}, 0).shape(),
              Shape({3 * (size_t{1} << 62), 0}));
    // Merging dimensions 0 and 1 would need 2^40 * 2^40 = 2^80, so flatten must refuse even though
    // the tensor holds nothing.
    const Tensor wide = Tensor::zeros({kManyRows, kManyRows, 0}, DType::Float32, Device::cpu());
    expect_error<std::overflow_error>(
        [&] { flatten(wide, 0, 1); },
        "flatten: merged dimension of shape [1099511627776, 1099511627776, 0] overflows 64 bits");
}

TEST(ShapeOps, FlattenSqueezeUnsqueezeErrors) {
    // t has rank 3, s is a scalar with rank 0, and q has shape {1, 3, 1}, with size-1 dimensions
    // at 0 and 2.
    const Tensor t = iota({2, 3, 4}), s = iota({}), q = iota({1, 3, 1});
    expect_error<std::runtime_error>([&] { flatten(s, 0, 0); },
                                     "flatten: scalar tensor has no dimensions");
    // end_dim 3 equals the rank of t, so valid dimensions are 0 to 2; this raises out_of_range,
    // while the ordering error below raises runtime_error.
    expect_error<std::out_of_range>([&] { flatten(t, 0, 3); }, "flatten: dimension out of range");
    expect_error<std::out_of_range>([&] { flatten(t, 3, 0); }, "flatten: dimension out of range");
    expect_error<std::runtime_error>([&] { flatten(t, 2, 1); },
                                     "flatten: start_dim must be <= end_dim");
    expect_error<std::out_of_range>([&] { squeeze(q, 3); }, "squeeze: dimension out of range");
    // Dimension 1 of q has size 3, so it cannot be squeezed.
    expect_error<std::runtime_error>([&] { squeeze(q, 1); },
                                     "squeeze: selected dimension must have size 1");
    expect_error<std::out_of_range>(
        [&] {
            // A rank-2 tensor accepts insertion positions 0 to 2, as the unsqueeze_end case shows;
            // 3 is refused.
            unsqueeze(iota({2, 3}), 3);
        },
        "unsqueeze: dimension out of range");
}

TEST(Concatenate, JoinsAlongTheDimensionInListOrder) {
    const Tensor a = f32({2, 3}, {0, 1, 2, 3, 4, 5});
    const Tensor b = f32({4, 3}, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
    const Tensor rows = concatenate({a, b}, 0);
    EXPECT_EQ(rows.shape(), Shape({6, 3}));
    // Joining along dimension 0 lays out all of a's six elements first, then b's twelve.
    EXPECT_EQ(values(rows),
              floats({0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));

    const Tensor c = f32({2, 1}, {100, 101});
    // Along dimension 1, each output row is a's row, then c's single element, then a's row again,
    // for 3 + 1 + 3 = 7 columns; row 0 reads 0, 1, 2, 100, 0, 1, 2.
    const Tensor cols = concatenate({a, c, a}, 1);
    EXPECT_EQ(cols.shape(), Shape({2, 7}));
    EXPECT_EQ(values(cols), floats({0, 1, 2, 100, 0, 1, 2, 3, 4, 5, 101, 3, 4, 5}));

    const Tensor none = Tensor::zeros({2, 0}, DType::Float32, Device::cpu());
    // Zero-width pieces add no columns, so only c's two values remain.
    EXPECT_EQ(values(concatenate({none, c, none}, 1)), floats({100, 101}));
}

TEST(Concatenate, ChecksRunInOrder) {
    const Tensor a = iota({2, 3}), b = iota({4, 3});
    const Tensor ints = Tensor::zeros({2, 3}, DType::Int64, Device::cpu());
    expect_error<std::runtime_error>([&] { concatenate({}, 0); },
                                     "concatenate: tensor list cannot be empty");
    expect_error<std::runtime_error>(
        [&] {
            // A scalar is refused before anything about the dimension is looked at.
            concatenate({iota({}), a}, 0);
        },
        "concatenate: scalar tensors are not supported");
    expect_error<std::out_of_range>(
        [&] {
            // Dimension 2 is out of range for the rank-2 inputs.
            concatenate({a, b}, 2);
        },
        "concatenate: dimension out of range");
    expect_error<std::runtime_error>(
        [&] {
            concatenate({a, ints}, 0);
        },
        "concatenate: dtype mismatch: float32 vs int64");
    // The dtype check of a tensor comes before its rank check.
    expect_error<std::runtime_error>(
        [&] {
            // This tensor differs in both dtype and rank, and the dtype message is the one
            // reported.
            concatenate({a, Tensor::zeros({3}, DType::Int64, Device::cpu())}, 0);
        },
        "concatenate: dtype mismatch: float32 vs int64");
    expect_error<std::runtime_error>(
        [&] {
            // iota({6}) is Float32, so it passes the dtype check and fails the rank check.
            concatenate({a, iota({6})}, 0);
        },
        "concatenate: all tensors must have the same rank");
    expect_error<std::runtime_error>(
        [&] {
            // Along dimension 1, the row counts 2 and 4 must match, and they do not.
            concatenate({a, b}, 1);
        },
        "concatenate: non-concatenated dimensions must match");
}

TEST(Stack, InsertsANewDimension) {
    const Tensor x = f32({2}, {0, 1}), y = f32({2}, {10, 11}), z = f32({2}, {20, 21});
    const Tensor rows = stack({x, y, z}, 0);
    EXPECT_EQ(rows.shape(), Shape({3, 2}));
    EXPECT_EQ(values(rows), floats({0, 1, 10, 11, 20, 21}));
    const Tensor cols = stack({x, y, z}, 1);
    EXPECT_EQ(cols.shape(), Shape({2, 3}));
    // Stacking along dimension 1 interleaves the inputs: output[i][j] is element i of input j.
    EXPECT_EQ(values(cols), floats({0, 10, 20, 1, 11, 21}));
    const Tensor scalars = stack({f32({}, {7}), f32({}, {8})}, 0);
    EXPECT_EQ(scalars.shape(), Shape({2}));
    EXPECT_EQ(values(scalars), floats({7, 8}));
    // Inputs with zero rows stack to {0, 2, 2}; the new dimension goes in the middle.
    EXPECT_EQ(stack({iota({0, 2}), iota({0, 2})}, 1).shape(), Shape({0, 2, 2}));
}

TEST(Stack, ChecksRunInOrder) {
    const Tensor x = iota({2});
    expect_error<std::runtime_error>([&] { stack({}, 0); }, "stack: tensor list cannot be empty");
    // For rank-1 inputs, stack accepts positions 0 and 1, so 2 is out of range.
    expect_error<std::out_of_range>([&] { stack({x, x}, 2); }, "stack: dimension out of range");
    expect_error<std::runtime_error>(
        [&] {
            // The shapes {2} and {3} also differ, but the dtype mismatch is reported first.
            stack({x, Tensor::zeros({3}, DType::Bool, Device::cpu())}, 0);
        },
        "stack: dtype mismatch: float32 vs bool");
    expect_error<std::runtime_error>(
        [&] {
            stack({x, iota({3})}, 0);
        },
        "stack: all tensors must have identical shapes");
    expect_error<std::runtime_error>(
        [&] {
            // Tensor() passes the shape check against the scalar but has no bytes to copy.
            stack({iota({}), Tensor()}, 0);
        },
        "stack: tensor has no storage for its elements");
}

TEST(Index, CopiesOneElement) {
    const Tensor t = iota({2, 3});
    // Row-major, coordinate {1, 2} in {2, 3} is flat offset 1*3 + 2 = 5.
    const Tensor e = index(t, std::vector<size_t>{1, 2});
    EXPECT_EQ(e.shape(), Shape());
    EXPECT_EQ(values(e), floats({5}));
    // The single-position overload serves 1-D tensors.
    EXPECT_EQ(values(index(iota({4}), size_t{3})), floats({3}));
    // A scalar takes an empty coordinate list and yields its one element.
    EXPECT_EQ(values(index(f32({}, {9}), std::vector<size_t>{})), floats({9}));

    expect_error<std::runtime_error>([&] { index(t, std::vector<size_t>{1}); },
                                     "index: expected 2 indices, got 1");
    expect_error<std::out_of_range>(
        [&] {
            // The first coordinate, 2, is not below its dimension size of 2; the error comes from
            // ravel_index.
            index(t, std::vector<size_t>{2, 0});
        },
        "ravel_index: coordinate out of range");
    // The position overload refuses t because t has rank 2.
    expect_error<std::runtime_error>([&] { index(t, size_t{0}); },
                                     "index(position): tensor must be 1D");
    expect_error<std::out_of_range>([&] { index(iota({4}), size_t{4}); },
                                    "ravel_index: coordinate out of range");
    // Tensor() accepts an empty coordinate list, so it counts as rank 0, but it has no storage to
    // read from.
    expect_error<std::runtime_error>([&] { index(Tensor(), std::vector<size_t>{}); },
                                     "index: tensor has no storage for its elements");
}

TEST(Slice, PicksEveryStepthPosition) {
    const Tensor t = iota({10});
    // Positions 2, 5 and 8 are taken; the next one, 11, would pass stop 9.
    EXPECT_EQ(values(slice(t, 0, 2, 9, 3)), floats({2, 5, 8}));
    // With stop 8, position 8 is excluded, since stop is exclusive.
    EXPECT_EQ(values(slice(t, 0, 2, 8, 3)), floats({2, 5}));
    EXPECT_EQ(slice(t, 0, 5, 5, 1).shape(), Shape({0}));
    // start may equal the dimension size when stop equals it too, which gives an empty result.
    EXPECT_EQ(values(slice(t, 0, 10, 10, 1)), floats({}));
    // With the largest possible step, only start is picked; the element count is worked out
    // without the step overflowing.
    EXPECT_EQ(values(slice(t, 0, 0, 5, std::numeric_limits<size_t>::max())), floats({0}));
    // Starting at 9, a step of max - 1 leaves room for exactly one element before stop 10.
    EXPECT_EQ(values(slice(t, 0, 9, 10, std::numeric_limits<size_t>::max() - 1)), floats({9}));

    const Tensor m = iota({3, 4});
    // Columns 1 and 3 of each row of a 3x4 tensor: 1, 3, then 5, 7, then 9, 11.
    const Tensor c = slice(m, 1, 1, 4, 2);
    EXPECT_EQ(c.shape(), Shape({3, 2}));
    EXPECT_EQ(values(c), floats({1, 3, 5, 7, 9, 11}));
    // Rows 1 and 2 in full, from flat offset 4 up to 11.
    EXPECT_EQ(values(slice(m, 0, 1, 3, 1)), floats({4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(Slice, ChecksRunInOrder) {
    const Tensor t = iota({10});
    expect_error<std::runtime_error>([&] { slice(iota({}), 0, 0, 0, 1); },
                                     "slice: scalar tensors cannot be sliced");
    // A rank-1 tensor has only dimension 0.
    expect_error<std::out_of_range>([&] { slice(t, 1, 0, 1, 1); }, "slice: dimension out of range");
    // A zero step is reported before the bounds are looked at.
    expect_error<std::runtime_error>([&] { slice(t, 0, 20, 30, 0); }, "slice: step cannot be zero");
    // stop 11 is past the size of 10.
    expect_error<std::out_of_range>([&] { slice(t, 0, 0, 11, 1); },
                                    "slice: start/stop out of range");
    // start 11 is also past the size, even though it equals stop.
    expect_error<std::out_of_range>([&] { slice(t, 0, 11, 11, 1); },
                                    "slice: start/stop out of range");
    // Both bounds are in range; only their order is wrong.
    expect_error<std::runtime_error>([&] { slice(t, 0, 6, 5, 1); }, "slice: start must be <= stop");
}

// Every element type is moved as whole byte blocks. The fixture fills element i with bytes that
// name i, and each operation is checked against the element positions a plain loop predicts.
class AnyElementType : public ::testing::TestWithParam<DType> {
  protected:
    // Byte b is set to (b*7 + salt) mod 256, so tensors built with different salts, such as 1 and
    // 101, hold different bytes.
    Tensor patterned(const Shape& shape, unsigned char salt) const {
        Tensor t(shape, GetParam(), Device::cpu());
        auto* p = static_cast<unsigned char*>(t.data());
        for (size_t b = 0; b < t.nbytes(); ++b) p[b] = static_cast<unsigned char>(b * 7 + salt);
        return t;
    }
    // The bytes of element `i` of t.
    std::vector<unsigned char> element(const Tensor& t, size_t i) const {
        // An element's bytes start at i times the element size that dtype_size gives.
        const size_t size = dtype_size(t.dtype());
        const auto* p = static_cast<const unsigned char*>(t.data()) + i * size;
        return std::vector<unsigned char>(p, p + size);
    }
    // picks[i] names the source tensor and flat element index that output element i must copy byte
    // for byte.
    void expect_picks(const Tensor& result,
                      const std::vector<std::pair<const Tensor*, size_t>>& picks) {
        // ASSERT stops the test before bytes are read with the wrong element size or past the end
        // of the result.
        ASSERT_EQ(result.dtype(), GetParam());
        ASSERT_EQ(result.numel(), picks.size());
        for (size_t i = 0; i < picks.size(); ++i) {
            EXPECT_EQ(element(result, i), element(*picks[i].first, picks[i].second))
                << "element " << i;
        }
    }
};

TEST_P(AnyElementType, OperationsCopyBytesFaithfully) {
    const Tensor a = patterned({2, 3}, 1), b = patterned({2, 3}, 101);
    expect_picks(reshape(a, {3, 2}), {{&a, 0}, {&a, 1}, {&a, 2}, {&a, 3}, {&a, 4}, {&a, 5}});
    // flatten gives {6}, squeeze leaves it as it is, and unsqueeze at 1 gives {6, 1}, with the
    // order kept throughout.
    expect_picks(unsqueeze(squeeze(flatten(a)), 1),
                 {{&a, 0}, {&a, 1}, {&a, 2}, {&a, 3}, {&a, 4}, {&a, 5}});
    // Each output row is a row of a followed by the matching row of b.
    expect_picks(concatenate({a, b}, 1), {{&a, 0},
                                          {&a, 1},
                                          {&a, 2},
                                          {&b, 0},
                                          {&b, 1},
                                          {&b, 2},
                                          {&a, 3},
                                          {&a, 4},
                                          {&a, 5},
                                          {&b, 3},
                                          {&b, 4},
                                          {&b, 5}});
    // Stacking at the new last dimension alternates a and b for each element position.
    expect_picks(stack({a, b}, 2), {{&a, 0},
                                    {&b, 0},
                                    {&a, 1},
                                    {&b, 1},
                                    {&a, 2},
                                    {&b, 2},
                                    {&a, 3},
                                    {&b, 3},
                                    {&a, 4},
                                    {&b, 4},
                                    {&a, 5},
                                    {&b, 5}});
    // Coordinate {1, 1} in {2, 3} is flat offset 1*3 + 1 = 4.
    expect_picks(index(a, std::vector<size_t>{1, 1}), {{&a, 4}});
    // Columns 0 and 2 of each row are flat elements 0, 2, 3 and 5.
    expect_picks(slice(a, 1, 0, 3, 2), {{&a, 0}, {&a, 2}, {&a, 3}, {&a, 5}});
}

// The six types cover element sizes from a single byte up to complex128.
INSTANTIATE_TEST_SUITE_P(Types, AnyElementType,
                         ::testing::Values(DType::Bool, DType::Int8, DType::Float16, DType::Int64,
                                           DType::Float32, DType::Complex128),
                         [](const ::testing::TestParamInfo<DType>& info) {
                             // Each instantiation is named after its dtype, as given by
                             // dtype_name.
                             return std::string(dtype_name(info.param));
                         });

}  // namespace
}  // namespace dakro
