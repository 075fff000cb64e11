/*
 * Tests the token embedding table. It covers construction, the seeded initial table, forward
 * lookup of rows for Int32 or Int64 ids, and the token checks. It also checks that backward
 * scatters gradient rows into the table, summing repeats in order of occurrence, which the tests
 * verify bit for bit. make_ids writes raw id values into a fresh tensor of the requested type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/autograd.h"
#include "nn/embedding.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// Only the first ids.size() elements are written, so callers pass exactly one id per element of
// shape.
template <typename T>
Tensor make_ids(const Shape& shape, DType dtype, const std::vector<T>& ids) {
    Tensor t(shape, dtype, Device::cpu());
    for (size_t i = 0; i < ids.size(); ++i) t.data_as<T>()[i] = ids[i];
    return t;
}

TEST(Embedding, ConstructorRejectsZeroSizes) {
    expect_error<std::invalid_argument>([] { Embedding(0, 8); },
                                        "Embedding: vocab_size must be greater than zero");
    expect_error<std::invalid_argument>([] { Embedding(10, 0); },
                                        "Embedding: embedding_dim must be greater than zero");
}

TEST(Embedding, InitialTableIsTheSeededDraws) {
    // Two tables of the same size get identical contents, so the initial draws start fresh for
    // each module. The values are checked against reference_draws with the same seed constant, a
    // count of 10 × 4 = 40, and a bound of 0.5 for width 4.
    Embedding a(10, 4), b(10, 4);
    expect_bits_equal(values(a.weight()), reference_draws(0x44414B52, 40, 0.5f), "table");
    expect_bits_equal(values(b.weight()), values(a.weight()), "second module");
    for (float w : values(a.weight())) EXPECT_LE(std::fabs(w), 0.5f);
    // A width whose bound is not a power of two: b = 1 / sqrt(3) in float.
    Embedding c(2, 3);
    expect_bits_equal(values(c.weight()), reference_draws(0x44414B52, 6, 1.0f / std::sqrt(3.0f)),
                      "width 3");
}

TEST(Embedding, ForwardCopiesRowsOfEitherIdType) {
    Embedding table(10, 4);
    const std::vector<float> w = values(table.weight());
    // The same ids as Int64 and as Int32 must give identical rows; ids of shape [2, 3] give an
    // output of shape [2, 3, 4].
    const Tensor out64 = table.forward(make_ids<int64_t>({2, 3}, DType::Int64, {9, 0, 3, 3, 1, 0}));
    const Tensor out32 = table.forward(make_ids<int32_t>({2, 3}, DType::Int32, {9, 0, 3, 3, 1, 0}));
    EXPECT_EQ(out64.shape(), Shape({2, 3, 4}));
    std::vector<float> expected;
    // The expected output copies row id of the table for each id in turn, including repeats (3
    // twice, 0 twice).
    for (size_t id : {9, 0, 3, 3, 1, 0})
        expected.insert(expected.end(), &w[id * 4], &w[id * 4 + 4]);
    expect_bits_equal(values(out64), expected, "Int64 ids");
    expect_bits_equal(values(out32), expected, "Int32 ids");

    // An empty [0] id tensor gives an empty [0, 4] result rather than an error.
    const Tensor none = table.forward(Tensor::zeros({0}, DType::Int64, Device::cpu()));
    EXPECT_EQ(none.shape(), Shape({0, 4}));
}

TEST(Embedding, ForwardRejectsBadTokens) {
    Embedding table(10, 4);
    // Rank and dtype failures throw runtime_error. A bad token value throws out_of_range, whether
    // it is negative or at least the vocabulary size.
    expect_error<std::runtime_error>(
        [&] { table.forward(Tensor::zeros({}, DType::Int64, Device::cpu())); },
        "Embedding::forward: input must have at least one dimension");
    expect_error<std::runtime_error>(
        [&] { table.forward(Tensor::zeros({2}, DType::Float32, Device::cpu())); },
        "Embedding::forward: input must use Int32 or Int64");
    expect_error<std::out_of_range>(
        [&] {
            table.forward(make_ids<int32_t>({2}, DType::Int32, {1, -1}));
        },
        "Embedding: token index cannot be negative");
    expect_error<std::out_of_range>(
        [&] { table.forward(make_ids<int64_t>({1}, DType::Int64, {10})); },
        "Embedding: token index is outside vocabulary");
    // Far past the table: must not wrap into a valid row.
    expect_error<std::out_of_range>(
        [&] { table.forward(make_ids<int64_t>({1}, DType::Int64, {INT64_MAX})); },
        "Embedding: token index is outside vocabulary");
}

TEST(Embedding, NoNodeWhenTheTableTakesNoGradient) {
    Embedding table(10, 4);
    // With the table not requiring gradients, the output is plain and carries no node.
    table.weight().requires_grad_(false);
    const Tensor out = table.forward(make_ids<int64_t>({2}, DType::Int64, {1, 2}));
    EXPECT_FALSE(out.requires_grad());
}

TEST(Embedding, BackwardScattersRowsInOrderOfOccurrence) {
    Embedding table(5, 3);
    // Tokens 1, 4, 1: table row 1 receives gradient row 0 added to zero, then row 2; row 4
    // receives row 1; the other rows stay zero. Row t starts at offset 3t, hence 3 + k and 12 + k.
    Tensor out = table.forward(make_ids<int64_t>({3}, DType::Int64, {1, 4, 1}));
    const auto node = out.grad_state()->grad_fn;
    // The node's single input is the table.
    ASSERT_EQ(node->inputs.size(), 1u);
    const Tensor g = random_f32({3, 3}, 11);
    out.backward(g);
    const std::vector<float> gv = values(g);
    std::vector<float> expected(15, 0.0f);
    for (size_t k = 0; k < 3; ++k) {
        expected[3 + k] = (0.0f + gv[k]) + gv[6 + k];
        expected[12 + k] = 0.0f + gv[3 + k];
    }
    expect_bits_equal(values(table.weight().grad()), expected, "table gradient");
}

// Token 2 occurs three times. Its gradient rows are, by column, (1, h, h), (h, h, 1) and
// (1, h, -1) with h half the last place of 1, so each single-precision sum depends on the order:
// ((0 + 1) + h) + h = 1 but (h + h) + 1 = 1 + 2h, and ((0 + 1) + h) - 1 = 0 but (-1 + h) + 1 = h.
TEST(Embedding, RepeatedTokenSumsItsRowsInOrderOfOccurrence) {
    const float h = 0x1p-24f;
    Embedding table(4, 3);
    // Positions 0, 2 and 4 hold token 2; the other positions hold tokens 0, 3 and 1 once each.
    Tensor out = table.forward(make_ids<int32_t>({2, 3}, DType::Int32, {2, 0, 2, 3, 2, 1}));
    // Row j of g is the gradient of position j.
    const std::vector<float> g = {1.0f, h,    1.0f,   // token 2
                                  5.0f, 6.0f, 7.0f,   // token 0
                                  h,    h,    h,      // token 2
                                  8.0f, 9.0f, 1.5f,   // token 3
                                  h,    1.0f, -1.0f,  // token 2
                                  2.0f, 3.0f, 4.0f};  // token 1
    // The gradient shape [2, 3, 3] is the id shape plus the width 3.
    out.backward(f32({2, 3, 3}, g));
    // Rows of tokens 0, 1, 2 (its three rows summed in order of occurrence) and 3.
    const std::vector<float> expected = {5.0f, 6.0f, 7.0f, 2.0f, 3.0f, 4.0f, 1.0f, 1.0f + 2.0f * h,
                                         0.0f, 8.0f, 9.0f, 1.5f};
    expect_bits_equal(values(table.weight().grad()), expected, "table gradient");
}

TEST(Embedding, BackwardChecksGradientAndRevalidatesTokens) {
    struct Case {
        Tensor grad;
        const char* message;
    };
    Embedding table(5, 3);
    Tensor tokens = make_ids<int32_t>({2}, DType::Int32, {0, 2});
    const Tensor out = table.forward(tokens);
    const auto node = out.grad_state()->grad_fn;
    // Each case breaks one property: rank 1 instead of 2, width 4 instead of 3, 3 rows instead of
    // 2, and an Int32 gradient of the right shape.
    const std::vector<Case> cases = {
        {random_f32({6}, 1), "Embedding backward: gradient rank mismatch"},
        {random_f32({2, 4}, 1), "Embedding backward: gradient embedding dimension mismatch"},
        {random_f32({3, 3}, 1), "Embedding backward: gradient shape mismatch"},
        {Tensor::zeros({2, 3}, DType::Int32, Device::cpu()),
         "Embedding backward: gradient must be Float32"},
    };
    for (const auto& c : cases) {
        // backward is called on the node directly, so each check is reached without going through
        // Tensor::backward.
        expect_error<std::runtime_error>([&] { node->backward(c.grad); }, c.message);
    }
    // After forward, id 1 is changed to 5, which equals the vocabulary size; backward must reject
    // it.
    tokens.data_as<int32_t>()[1] = 5;
    expect_error<std::out_of_range>(
        [&] {
            node->backward(random_f32({2, 3}, 1));
        },
        "Embedding: token index is outside vocabulary");
    // None of the failed backward calls may leave a gradient on the table.
    EXPECT_FALSE(table.weight().has_grad());
}

}  // namespace
}  // namespace dakro
