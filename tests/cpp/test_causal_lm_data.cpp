/*
 * Tests CausalLMDataset, which stores token sequences and turns them into padded, shifted
 * next-token batches. They also test make_causal_lm_batch, which shifts an existing Int32 or Int64
 * tensor. Each test adds sequences or builds a tensor, then calls num_batches, batch(index, size,
 * drop_last) or make_causal_lm_batch. It checks shapes, dtypes, values, valid_tokens counts and
 * the exact type and message of each thrown error. Two helpers move data between tensors and
 * vectors so results can be compared element by element.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "train/causal_lm_batch.h"
#include "train/causal_lm_dataset.h"

namespace dakro {
namespace {

using testing::expect_error;

// Copies numel values out of the tensor's buffer. T must match the tensor's dtype, because data_as
// reads the buffer as T.
template <typename T>
std::vector<T> elements(const Tensor& t) {
    const T* p = t.data_as<T>();
    return std::vector<T>(p, p + t.numel());
}

// Builds a CPU tensor and fills it byte for byte from v. The caller keeps v's length equal to the
// element count of shape.
template <typename T>
Tensor integer_tensor(const Shape& shape, DType dtype, const std::vector<T>& v) {
    Tensor t(shape, dtype, Device::cpu());
    std::memcpy(t.data(), v.data(), v.size() * sizeof(T));
    return t;
}

// batch also reports this message, still naming num_batches, when it is given a zero batch size.
const char* const batch_size_zero =
    "CausalLMDataset::num_batches: batch_size must be greater than zero";

// Equal pad and ignore ids are rejected. A new dataset is empty and has maximum length 0.
TEST(CausalLMDataset, KeepsTwoDifferentIds) {
    expect_error<std::invalid_argument>(
        [] { CausalLMDataset(-100, -100); },
        "CausalLMDataset: pad_token_id and ignore_index must be different");
    const CausalLMDataset d(7, 0);
    EXPECT_EQ(d.pad_token_id(), 7);
    EXPECT_EQ(d.ignore_index(), 0);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.max_sequence_length(), 0u);
}

// Empty and one-token sequences are rejected by both add methods, since a shift would leave no
// target. The failed adds leave the size at zero.
TEST(CausalLMDataset, SequencesNeedTwoTokens) {
    CausalLMDataset d(0, -100);
    for (const std::vector<int64_t>& tokens : {std::vector<int64_t>{}, std::vector<int64_t>{4}}) {
        expect_error<std::invalid_argument>(
            [&] { d.add_sequence(tokens); },
            "CausalLMDataset::add_sequence: sequence must contain at least two tokens");
        expect_error<std::invalid_argument>(
            [&] { d.add_sequence_int32(std::vector<int32_t>(tokens.begin(), tokens.end())); },
            "CausalLMDataset::add_sequence_int32: sequence must contain at least two tokens");
    }
    EXPECT_EQ(d.size(), 0u);

    d.add_sequence({1, 2, 3});
    // The int32 values, including INT32_MIN, are stored as int64. max_sequence_length counts all 4
    // tokens, not the 3 left after the shift.
    d.add_sequence_int32({-1, std::numeric_limits<int32_t>::min(), 3, 4});
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.max_sequence_length(), 4u);
    // Batch index 1 at size 1 is the second sequence alone. The input drops its last token: {-1,
    // INT32_MIN, 3}.
    const CausalLMBatch b = d.batch(1, 1, false);
    EXPECT_EQ(elements<int64_t>(b.input),
              (std::vector<int64_t>{-1, std::numeric_limits<int32_t>::min(), 3}));

    // clear removes the sequences but keeps both ids.
    d.clear();
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.pad_token_id(), 0);
    EXPECT_EQ(d.ignore_index(), -100);
}

// Checks that zero is rejected and that an empty dataset yields 0 batches.
TEST(CausalLMDataset, CountsBatches) {
    CausalLMDataset d(0, -100);
    expect_error<std::invalid_argument>([&] { d.num_batches(0, false); }, batch_size_zero);
    EXPECT_EQ(d.num_batches(3, false), 0u);
    for (int64_t k = 0; k < 5; ++k) d.add_sequence({k, k + 1});
    // With 5 sequences, the count rounds up without drop_last and down with it. Size 2 gives 3 or
    // 2, size 6 gives 1 or 0, and SIZE_MAX still gives 1, so the rounding does not overflow.
    const struct {
        size_t batch_size;
        bool drop_last;
        size_t expected;
    } cases[] = {{1, false, 5}, {2, false, 3}, {2, true, 2},        {5, true, 1},
                 {6, false, 1}, {6, true, 0},  {SIZE_MAX, false, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(d.num_batches(c.batch_size, c.drop_last), c.expected)
            << c.batch_size << " " << c.drop_last;
    }
}

// Batches take sequences in insertion order. Each batch's width is its longest sequence minus one.
TEST(CausalLMDataset, PadsToTheLongestSequenceOfTheBatch) {
    CausalLMDataset d(0, -100);
    d.add_sequence({5, 6, 7});
    d.add_sequence({8, 9});
    d.add_sequence({1, 2, 3, 4, 5});
    d.add_sequence({-100, 0});

    // Batch 0 holds {5,6,7} and {8,9}, so the width is 2. Row two pads its input with 0 and its
    // target with -100, and valid_tokens counts 2 + 1 = 3.
    const CausalLMBatch first = d.batch(0, 2, false);
    EXPECT_EQ(first.input.shape(), Shape({2, 2}));
    EXPECT_EQ(first.input.dtype(), DType::Int64);
    EXPECT_EQ(elements<int64_t>(first.input), (std::vector<int64_t>{5, 6, 8, 0}));
    EXPECT_EQ(elements<int64_t>(first.targets), (std::vector<int64_t>{6, 7, 9, -100}));
    EXPECT_EQ(first.batch_size, 2u);
    EXPECT_EQ(first.sequence_length, 2u);
    EXPECT_EQ(first.valid_tokens, 3u);

    // A real target equal to the ignore index (and an input equal to the pad id) still counts.
    const CausalLMBatch second = d.batch(1, 2, false);
    // Batch 1 holds {1..5} and {-100,0}, so the width is 4. Row two gives input {-100,0,0,0} and
    // targets {0,-100,-100,-100}, and valid_tokens is 4 + 1 = 5.
    EXPECT_EQ(second.targets.shape(), Shape({2, 4}));
    EXPECT_EQ(elements<int64_t>(second.input), (std::vector<int64_t>{1, 2, 3, 4, -100, 0, 0, 0}));
    EXPECT_EQ(elements<int64_t>(second.targets),
              (std::vector<int64_t>{2, 3, 4, 5, 0, -100, -100, -100}));
    EXPECT_EQ(second.valid_tokens, 5u);

    // Index 3 at size 1 is the last full batch even with drop_last. A two-token sequence gives
    // width 1.
    const CausalLMBatch single = d.batch(3, 1, true);
    EXPECT_EQ(single.input.shape(), Shape({1, 1}));
    EXPECT_EQ(elements<int64_t>(single.targets), std::vector<int64_t>{0});
    EXPECT_EQ(single.valid_tokens, 1u);
}

// On an empty dataset, even index 0 is out of range.
TEST(CausalLMDataset, BatchIndexAndSize) {
    CausalLMDataset d(0, -100);
    expect_error<std::out_of_range>([&] { d.batch(0, 1, false); },
                                    "CausalLMDataset::batch: batch index out of range");
    expect_error<std::invalid_argument>([&] { d.batch(0, 0, false); }, batch_size_zero);
    for (int64_t k = 0; k < 5; ++k) d.add_sequence({k, k + 1, k + 2});
    // Five sequences at size 2 leave a partial last batch at index 2. It holds only the fifth
    // sequence, {4,5,6}.
    EXPECT_EQ(d.batch(2, 2, false).batch_size, 1u);
    EXPECT_EQ(elements<int64_t>(d.batch(2, 2, false).input), (std::vector<int64_t>{4, 5}));
    // With drop_last that partial batch does not exist. A SIZE_MAX index is also rejected.
    expect_error<std::out_of_range>([&] { d.batch(2, 2, true); },
                                    "CausalLMDataset::batch: batch index out of range");
    expect_error<std::out_of_range>([&] { d.batch(SIZE_MAX, 2, false); },
                                    "CausalLMDataset::batch: batch index out of range");
}

// Writing into a batch and then clearing and refilling the dataset change neither the batch nor
// the new batches.
TEST(CausalLMDataset, BatchesDoNotShareWithTheDataset) {
    CausalLMDataset d(0, -100);
    d.add_sequence({1, 2, 3});
    CausalLMBatch b = d.batch(0, 1, false);
    b.input.data_as<int64_t>()[0] = 42;
    d.clear();
    d.add_sequence({7, 8, 9});
    EXPECT_EQ(elements<int64_t>(b.input), (std::vector<int64_t>{42, 2}));
    EXPECT_EQ(elements<int64_t>(d.batch(0, 1, false).input), (std::vector<int64_t>{7, 8}));
}

// A 4-token Int32 tensor gives input and targets of length 3 that keep the Int32 dtype. With
// ignore set to 2, a target equal to 2 still counts, so all 3 shifted positions are valid.
TEST(MakeCausalLMBatch, ShiftsEveryRowAtItsOwnWidth) {
    const Tensor tokens32 =
        integer_tensor<int32_t>({4}, DType::Int32, {1, 2, std::numeric_limits<int32_t>::max(), 4});
    for (int64_t ignore : {int64_t{-100}, int64_t{2}}) {
        const CausalLMBatch b = make_causal_lm_batch(tokens32, ignore);
        EXPECT_EQ(b.input.shape(), Shape({3}));
        EXPECT_EQ(b.input.dtype(), DType::Int32);
        EXPECT_EQ(b.targets.dtype(), DType::Int32);
        EXPECT_EQ(elements<int32_t>(b.input),
                  (std::vector<int32_t>{1, 2, std::numeric_limits<int32_t>::max()}));
        EXPECT_EQ(elements<int32_t>(b.targets),
                  (std::vector<int32_t>{2, std::numeric_limits<int32_t>::max(), 4}));
        EXPECT_EQ(b.batch_size, 1u);
        EXPECT_EQ(b.sequence_length, 3u);
        EXPECT_EQ(b.valid_tokens, 3u);
    }

    // Each row of a 2D tensor is shifted on its own. The row {big,-5,6} gives input {big,-5} and
    // targets {-5,6}, and big lies above the int32 range.
    const int64_t big = int64_t{1} << 40;
    Tensor tokens64 = integer_tensor<int64_t>({2, 3}, DType::Int64, {1, 2, 3, big, -5, 6});
    const CausalLMBatch b = make_causal_lm_batch(tokens64, -100);
    EXPECT_EQ(b.input.shape(), Shape({2, 2}));
    EXPECT_EQ(elements<int64_t>(b.input), (std::vector<int64_t>{1, 2, big, -5}));
    EXPECT_EQ(elements<int64_t>(b.targets), (std::vector<int64_t>{2, 3, -5, 6}));
    EXPECT_EQ(b.batch_size, 2u);
    EXPECT_EQ(b.sequence_length, 2u);
    EXPECT_EQ(b.valid_tokens, 4u);
    // Changing the source after the call leaves the batch unchanged, so the batch holds its own
    // data.
    tokens64.data_as<int64_t>()[0] = 99;
    EXPECT_EQ(elements<int64_t>(b.input)[0], 1);
}

// Errors come in a fixed order: rank, then dtype, then emptiness, then length. An empty UInt8
// tensor therefore fails on dtype. The first three checks throw runtime_error and the length check
// throws invalid_argument.
TEST(MakeCausalLMBatch, ChecksInOrder) {
    const struct {
        Tensor tokens;
        bool invalid_argument;
        const char* message;
    } cases[] = {
        {Tensor(), false, "make_causal_lm_batch: tokens must be 1D or 2D"},
        {Tensor::zeros({1, 2, 3}, DType::Float32, Device::cpu()), false,
         "make_causal_lm_batch: tokens must be 1D or 2D"},
        {Tensor::zeros({4}, DType::Float32, Device::cpu()), false,
         "make_causal_lm_batch: tokens must be Int32 or Int64"},
        {Tensor::zeros({0}, DType::UInt8, Device::cpu()), false,
         "make_causal_lm_batch: tokens must be Int32 or Int64"},
        {Tensor::zeros({0, 5}, DType::Int64, Device::cpu()), false,
         "make_causal_lm_batch: tokens cannot be empty"},
        {Tensor::zeros({3, 0}, DType::Int32, Device::cpu()), false,
         "make_causal_lm_batch: tokens cannot be empty"},
        {Tensor::zeros({2, 1}, DType::Int64, Device::cpu()), true,
         "make_causal_lm_batch: sequence length must be at least 2"},
        {Tensor::zeros({1}, DType::Int32, Device::cpu()), true,
         "make_causal_lm_batch: sequence length must be at least 2"},
    };
    for (const auto& c : cases) {
        // Labels each case by its shape so a failure shows which tensor caused it.
        SCOPED_TRACE(c.tokens.shape().to_string());
        if (c.invalid_argument) {
            expect_error<std::invalid_argument>([&] { make_causal_lm_batch(c.tokens, -100); },
                                                c.message);
        } else {
            expect_error<std::runtime_error>([&] { make_causal_lm_batch(c.tokens, -100); },
                                             c.message);
        }
    }
}

}  // namespace
}  // namespace dakro
