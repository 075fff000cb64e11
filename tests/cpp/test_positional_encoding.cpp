/*
 * Tests of PositionalEncoding: construction with a zero size fails, and the stored table holds a
 * sine in each even column and a cosine in each odd column, with one frequency per column pair.
 * Forward adds the table's leading rows to every sequence in the batch, malformed input is
 * rejected, and gradients pass through the addition unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "nn/positional_encoding.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

TEST(PositionalEncoding, ConstructorRejectsZeroSizes) {
    expect_error<std::invalid_argument>(
        [] { PositionalEncoding(0, 4); },
        "PositionalEncoding: max_seq_len must be greater than zero");
    expect_error<std::invalid_argument>(
        [] { PositionalEncoding(4, 0); },
        "PositionalEncoding: embedding_dim must be greater than zero");
}

TEST(PositionalEncoding, TableHoldsSinesAndCosinesOfSharedFrequencies) {
    const PositionalEncoding pe(3, 5);
    const Tensor& table = pe.encoding();
    EXPECT_EQ(table.shape(), Shape({3, 5}));
    EXPECT_FALSE(table.requires_grad());
    std::vector<float> expected;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 5; ++j) {
            // Integer division makes j / 2 * 2 the even column of each pair, so columns 2 and 3
            // both use exponent 2 / 5 and differ only in sine versus cosine.
            const double angle = i / std::pow(10000.0, (j / 2 * 2) / 5.0);
            expected.push_back(static_cast<float>(j % 2 ? std::cos(angle) : std::sin(angle)));
        }
    }
    expect_bits_equal(values(table), expected, "table");
    const PositionalEncoding four(2, 4);
    // At width 4, row 1 column 2 has angle 1 / 10000^(2/4) = 0.01, and row 0 gives sin 0 = 0 and
    // cos 0 = 1 in alternating columns.
    expect_bits_equal(values(four.encoding()),
                      {0.0f, 1.0f, 0.0f, 1.0f, static_cast<float>(std::sin(1.0)),
                       static_cast<float>(std::cos(1.0)), static_cast<float>(std::sin(0.01)),
                       static_cast<float>(std::cos(0.01))},
                      "width 4");
}

TEST(PositionalEncoding, AddsLeadingRowsOverEveryBatchEntry) {
    const PositionalEncoding pe(8, 4);
    const std::vector<float> table = values(pe.encoding());
    // The shapes cover no batch, a batch, a sequence exactly at max_seq_len and an empty sequence.
    for (const Shape& shape : {Shape{3, 4}, Shape{2, 3, 4}, Shape{8, 4}, Shape{2, 0, 4}}) {
        const Tensor x = random_f32(shape, 5);
        const std::vector<float> xv = values(x);
        std::vector<float> expected(xv.size());
        // Sequence length times width is the block after which the table offset restarts; for {2,
        // 3, 4} that is 12, so element 13 adds table[1]. The empty shape leaves xv empty, so the
        // zero modulus is never evaluated.
        const size_t row_elems = shape[shape.ndim() - 2] * 4;
        for (size_t i = 0; i < xv.size(); ++i) expected[i] = xv[i] + table[i % row_elems];
        const Tensor y = pe.forward(x);
        EXPECT_EQ(y.shape(), shape);
        expect_bits_equal(values(y), expected, shape.to_string());
    }
}

TEST(PositionalEncoding, ForwardChecks) {
    const PositionalEncoding pe(8, 4);
    expect_error<std::runtime_error>(
        [&] { pe.forward(random_f32({4}, 1)); },
        "PositionalEncoding::forward: input must have at least 2 dimensions");
    expect_error<std::runtime_error>(
        [&] {
            pe.forward(Tensor::zeros({2, 4}, DType::Int32, Device::cpu()));
        },
        "PositionalEncoding::forward: input must be Float32");
    expect_error<std::runtime_error>(
        [&] {
            pe.forward(random_f32({3, 5}, 1));
        },
        "PositionalEncoding::forward: input embedding dimension "
        "does not match configured embedding dimension");
    expect_error<std::out_of_range>(
        [&] {
            // Nine rows exceed the table's eight, which is reported as out_of_range rather than
            // runtime_error.
            pe.forward(random_f32({9, 4}, 1));
        },
        "PositionalEncoding::forward: sequence length exceeds max_seq_len");
}

TEST(PositionalEncoding, GradientPassesThroughUnchanged) {
    const PositionalEncoding pe(4, 2);
    Tensor x = random_f32({2, 3, 2}, 7);
    x.requires_grad_(true);
    Tensor y = pe.forward(x);
    ASSERT_TRUE(y.requires_grad());
    const Tensor g = random_f32({2, 3, 2}, 8);
    // Adding a constant table has derivative one, so the input gradient must equal g bit for bit.
    y.backward(g);
    expect_bits_equal(values(x.grad()), values(g), "input gradient");
}

}  // namespace
}  // namespace dakro
