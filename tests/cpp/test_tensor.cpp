/*
 * Checks the Tensor value type: how shape, dtype and device set the element count, byte count and
 * strides, and how a default tensor with no storage differs from a backed tensor with zero
 * elements. It also checks that sizes which overflow or cannot be allocated are refused, and that
 * copies share both their data and one gradient record. The gradient tests call requires_grad_,
 * accumulate_grad, zero_grad and grad in order, because accumulation only takes effect once
 * gradients are required.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/autograd.h"
#include "core/tensor.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using testing::expect_error;

// One CPU device, used to build every tensor in these tests.
const Device cpu = Device::cpu();

TEST(Tensor, AbsentTensor) {
    // A default-constructed tensor has an empty shape, so its element count is the empty product
    // 1, yet it has no bytes and a null data pointer. ensure_backed is what tells it apart from a
    // real scalar.
    const Tensor t;
    EXPECT_EQ(t.numel(), 1u);
    EXPECT_EQ(t.nbytes(), 0u);
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(t.is_contiguous());
    EXPECT_EQ(t.data(), nullptr);
    EXPECT_EQ(t.dtype(), DType::Float32);
    EXPECT_EQ(t.info(),
              "Tensor(shape=[], stride=[], dtype=float32, device=cpu, numel=1, nbytes=0, "
              "contiguous=true, requires_grad=false, has_grad=false)");
    // The label given to ensure_backed becomes the prefix of the message, as accumulate_grad's own
    // refusal further down also shows.
    expect_error<std::runtime_error>([&] { ensure_backed(t, "item"); },
                                     "item: tensor has no storage for its elements");
}

TEST(Tensor, ConstructionAndInfo) {
    // The strides are row-major: for [2, 3] the last dimension steps by 1 and the first by 3. Six
    // Float32 elements take 6 * 4 = 24 bytes.
    const Tensor t(Shape({2, 3}), DType::Float32, cpu);
    EXPECT_EQ(t.info(),
              "Tensor(shape=[2, 3], stride=[3, 1], dtype=float32, device=cpu, numel=6, nbytes=24, "
              "contiguous=true, requires_grad=false, has_grad=false)");
    EXPECT_NO_THROW(ensure_backed(t, "op"));

    // A zero dimension gives zero elements and zero bytes. Unlike the default tensor, this one
    // still counts as backed, and it keeps its strides [3, 1].
    const Tensor zero_rows(Shape({0, 3}), DType::Float32, cpu);
    EXPECT_EQ(zero_rows.numel(), 0u);
    EXPECT_EQ(zero_rows.nbytes(), 0u);
    EXPECT_TRUE(zero_rows.empty());
    EXPECT_EQ(zero_rows.stride().to_string(), "[3, 1]");
    EXPECT_NO_THROW(ensure_backed(zero_rows, "op"));

    // Tensor::empty is expected to return zero-filled memory here: 4 Float64 elements take 4 * 8 =
    // 32 bytes, and each byte is checked.
    const Tensor doubles = Tensor::empty(Shape({4}), DType::Float64, cpu);
    ASSERT_EQ(doubles.nbytes(), 32u);
    const auto* bytes = static_cast<const unsigned char*>(doubles.data());
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], 0);
}

TEST(Tensor, Ones) {
    // A scalar of the empty shape holds one element, so its 4 bytes carry a single 1.0f.
    const Tensor scalar = Tensor::ones(Shape(), DType::Float32, cpu);
    EXPECT_EQ(scalar.nbytes(), 4u);
    EXPECT_EQ(scalar.data_as<float>()[0], 1.0f);
    // ones fills Float32 only. Another known type and an integer cast to DType are refused with
    // different messages.
    expect_error<std::runtime_error>([] { Tensor::ones(Shape({2}), DType::Int64, cpu); },
                                     "Tensor::ones currently initializes Float32 only");
    expect_error<std::runtime_error>([] { Tensor::ones(Shape({2}), static_cast<DType>(15), cpu); },
                                     "Unknown DType");
}

TEST(Tensor, CountsThatDoNotFitAreRefusedBeforeAllocation) {
    // 2^33 cubed is 2^99, far beyond 64 bits, so the element count is refused as overflow before
    // any allocation is tried.
    const size_t big = size_t{1} << 33;
    expect_error<std::overflow_error>(
        [&] {
            Tensor(Shape({big, big, big}), DType::Float32, cpu);
        },
        "Tensor: element count of shape [8589934592, 8589934592, 8589934592] overflows 64 bits");
    // Half the largest size_t still fits as an element count, but multiplied by 4 bytes for Int32
    // it does not, so here it is the byte-count check that fires.
    const size_t half = std::numeric_limits<size_t>::max() / 2;
    expect_error<std::overflow_error>(
        [&] { Tensor(Shape({half}), DType::Int32, cpu); },
        "Tensor: byte count of shape [" + std::to_string(half) + "] overflows 64 bits");
    // A zero dimension keeps the count at zero, whatever follows it.
    EXPECT_EQ(Tensor(Shape({0, big, big, big}), DType::Float32, cpu).nbytes(), 0u);
    // The first three factors alone would overflow, so the count must treat a zero anywhere in the
    // shape as a total of zero rather than fail on the partial product.
    EXPECT_EQ(Tensor(Shape({big, big, big, 0}), DType::Float32, cpu).nbytes(), 0u);
}

// AddressSanitizer and valgrind both abort on a failed throwing new instead of letting it throw;
// under valgrind, filter this test out (--gtest_filter=-*AllocationFailure*).
#ifndef __SANITIZE_ADDRESS__
TEST(Tensor, AllocationFailureIsBadAlloc) {
    // 2^40 * 2^20 = 2^60 elements, which is 2^62 bytes. Both counts fit in 64 bits, so the refusal
    // comes from the allocator as bad_alloc, not as overflow_error.
    EXPECT_THROW(Tensor(Shape({size_t{1} << 40, 1 << 20}), DType::Float32, cpu), std::bad_alloc);
}
#endif

TEST(Tensor, CopiesShareDataAndRecord) {
    Tensor a = Tensor::zeros(Shape({3}), DType::Float32, cpu);
    // b is a copy of a, not a new allocation, so it sees a's write. other was built separately and
    // stays at zero.
    Tensor b = a;
    const Tensor other = Tensor::zeros(Shape({3}), DType::Float32, cpu);
    a.data_as<float>()[1] = 5.0f;
    EXPECT_EQ(b.data_as<float>()[1], 5.0f);
    EXPECT_EQ(other.data_as<float>()[1], 0.0f);
    // Turning on requires_grad through one copy shows in the other, because both hold the same
    // grad_state pointer.
    a.requires_grad_(true);
    EXPECT_TRUE(b.requires_grad());
    EXPECT_EQ(a.grad_state(), b.grad_state());
}

TEST(Tensor, GradientOperations) {
    Tensor t = Tensor::zeros(Shape({2}), DType::Float32, cpu);
    // Reading grad before any gradient exists throws rather than returning an empty tensor.
    expect_error<std::runtime_error>([&] { t.grad(); }, "Tensor::grad: gradient is not available");
    // Without requires_grad anything is accepted and nothing changes.
    t.accumulate_grad(Tensor::zeros(Shape({5}), DType::Int8, cpu));
    // The mismatched Int8 gradient was dropped without error, because gradients were not yet
    // required.
    EXPECT_FALSE(t.has_grad());

    t.requires_grad_(true);
    // Once gradients are required, each check is tried on its own: Float64 of the right shape is
    // refused for its type, and Float32 of the wrong shape for its shape.
    expect_error<std::runtime_error>(
        [&] { t.accumulate_grad(Tensor::zeros(Shape({2}), DType::Float64, cpu)); },
        "Tensor::accumulate_grad: only Float32 supported");
    expect_error<std::runtime_error>(
        [&] { t.accumulate_grad(Tensor::zeros(Shape({3}), DType::Float32, cpu)); },
        "Tensor::accumulate_grad: gradient shape mismatch");
    Tensor g = Tensor::ones(Shape({2}), DType::Float32, cpu);
    // Two accumulations of ones sum into one gradient, giving 1 + 1 = 2 at each element.
    t.accumulate_grad(g);
    t.accumulate_grad(g);
    EXPECT_EQ(t.grad().data_as<float>()[0], 2.0f);
    // The stored gradient does not itself require gradients.
    EXPECT_FALSE(t.grad().requires_grad());
    EXPECT_NE(t.info().find("requires_grad=true, has_grad=true"), std::string::npos);

    // zero_grad keeps the gradient tensor and fills it with zeros, so has_grad stays true and info
    // still reports it.
    t.zero_grad();
    EXPECT_TRUE(t.has_grad());
    EXPECT_EQ(t.grad().data_as<float>()[1], 0.0f);
    EXPECT_NE(t.info().find("has_grad=true"), std::string::npos);

    // Turning requires_grad off drops the gradient, and the tensor counts as a leaf.
    t.requires_grad_(false);
    EXPECT_FALSE(t.has_grad());
    EXPECT_TRUE(t.is_leaf());
}

TEST(Tensor, AbsentGradientIsRefused) {
    Tensor scalar = Tensor::zeros(Shape(), DType::Float32, cpu);
    scalar.requires_grad_(true);
    // An absent tensor passed as a gradient fails the same no-storage check, under
    // accumulate_grad's label, and nothing is stored.
    expect_error<std::runtime_error>(
        [&] { scalar.accumulate_grad(Tensor()); },
        "Tensor::accumulate_grad: tensor has no storage for its elements");
    EXPECT_FALSE(scalar.has_grad());
}

TEST(Tensor, ZeroGradRefusesOtherTypes) {
    Tensor t = Tensor::zeros(Shape({2}), DType::Float32, cpu);
    t.requires_grad_(true);
    // This plants an Int32 gradient directly in the shared grad_state, bypassing accumulate_grad's
    // type check, so the error comes from zero_grad's own Float32 check.
    t.grad_state()->grad = std::make_shared<Tensor>(Shape({2}), DType::Int32, cpu);
    expect_error<std::runtime_error>([&] { t.zero_grad(); },
                                     "Tensor::zero_grad: only Float32 supported");
}

}  // namespace
}  // namespace dakro
