/*
 * Checks CrossEntropyLoss forward values and logit gradients bit for bit against plain loops. The
 * cases cover mean and sum reduction, ignored targets, 2D and 3D logits, Int32 and Int64 targets,
 * and every kernel path. Further tests fix the exact order and wording of the argument errors.
 * LossReference computes the expected loss and gradient from copied logit values, and ids builds
 * target tensors of either integer type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "nn/cross_entropy_loss.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// For Int32, targets are written element by element, narrowing each int64 value; any other dtype
// goes to i64.
Tensor ids(const Shape& shape, const std::vector<int64_t>& v, DType dtype = DType::Int64) {
    if (dtype != DType::Int32) return i64(shape, v);
    Tensor t = Tensor::zeros(shape, dtype, Device::cpu());
    for (size_t i = 0; i < v.size(); ++i) t.data_as<int32_t>()[i] = static_cast<int32_t>(v[i]);
    return t;
}

// The loss and the logits' gradient written out plainly: double forward with a single-precision
// max shift, single-precision backward.
struct LossReference {
    float loss;
    std::vector<float> grad;

    // Example of the gradient scale: mean over 3 rows, one ignored, with g0 0.75 gives count 2 and
    // scale 0.375. Each counted row gets softmax times 0.375, with 0.375 taken off at its target;
    // rows with ignored targets keep a zero gradient.
    LossReference(const std::vector<float>& x, const std::vector<int64_t>& t, size_t V,
                  int64_t ignore, bool mean, float g0)
        : grad(x.size(), 0.0f) {
        double total = 0.0;
        size_t count = 0;
        for (size_t k = 0; k < t.size(); ++k) {
            if (t[k] == ignore) continue;
            const float* row = &x[k * V];
            // The row maximum is subtracted so exp cannot overflow; row[j] - m is computed in
            // float before being widened to double.
            float m = row[0];
            for (size_t j = 1; j < V; ++j) m = row[j] > m ? row[j] : m;
            double sum = 0.0;
            for (size_t j = 0; j < V; ++j) sum += std::exp(double(row[j] - m));
            // Log-sum-exp minus the target logit, which is the negative log softmax of the target,
            // summed in double.
            total += (std::log(sum) + double(m)) - double(row[t[k]]);
            ++count;
        }
        // Mean divides by the number of counted rows only; with none counted, the loss is +0
        // instead of a division by zero.
        loss = mean ? (count ? static_cast<float>(total / double(count)) : 0.0f)
                    : static_cast<float>(total);
        const float scale = mean ? (count ? g0 / float(count) : 0.0f) : g0;
        // With no counted rows the loop below writes nothing either; in mean mode this return only
        // skips it.
        if (mean && count == 0) return;
        for (size_t k = 0; k < t.size(); ++k) {
            if (t[k] == ignore) continue;
            const float* row = &x[k * V];
            float m = row[0];
            for (size_t j = 1; j < V; ++j) m = row[j] > m ? row[j] : m;
            std::vector<float> e(V);
            float s = 0.0f;
            for (size_t j = 0; j < V; ++j) s += (e[j] = std::exp(row[j] - m));
            const float inv = 1.0f / s;
            // The scale is multiplied into 1/s before e[j], so rounding follows that order rather
            // than e[j] / s.
            for (size_t j = 0; j < V; ++j) grad[k * V + j] = e[j] * (scale * inv);
            grad[k * V + t[k]] -= scale;
        }
        // As accumulated into a fresh gradient, which starts at +0 (so -0 becomes +0).
        for (float& v : grad) v = v + 0.0f;
    }
};

// One parameterized case: logits shape, flattened targets, ignore index, reduction, and the
// upstream gradient given to backward.
struct LossCase {
    Shape logits;
    std::vector<int64_t> targets;
    int64_t ignore;
    bool mean;
    float upstream;
};

// Prints a case as its logits shape, ignore index and reduction for gtest's failure output.
void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.logits.to_string() << " ignore " << c.ignore << (c.mean ? " mean" : " sum");
}

class LossValues : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossValues, LossAndGradientMatchPlainLoops) {
    const LossCase& c = GetParam();
    // V is the last logits dimension; targets take the logits shape without it.
    const size_t V = c.logits[c.logits.ndim() - 1];
    Tensor logits = leaf(spread_f32(c.logits, 5));
    std::vector<size_t> tdims(c.logits.dimensions().begin(), c.logits.dimensions().end() - 1);
    const CrossEntropyLoss loss_fn(c.ignore, c.mean);
    Tensor loss = loss_fn.forward(logits, ids(Shape(tdims), c.targets));
    EXPECT_EQ(loss.shape(), Shape());
    const LossReference ref(values(logits), c.targets, V, c.ignore, c.mean, c.upstream);
    EXPECT_EQ(testing::bits(loss.data_as<float>()[0]), testing::bits(ref.loss));
    loss.backward(f32(Shape(), {c.upstream}));
    EXPECT_SAME_BITS(values(logits.grad()), ref.grad);
}

// Cases cover mean and sum, a single ignored row, 3D logits, ignore indices 0 and -1, non-unit and
// negative upstream gradients, and every target ignored with an ignore index of 7, outside the
// vocabulary of 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossValues,
    ::testing::Values(LossCase{{3, 4}, {2, 0, 1}, -100, true, 1.0f},
                      LossCase{{3, 4}, {2, -100, 1}, -100, false, 1.0f},
                      LossCase{{2, 3, 17}, {3, 0, 16, 0, 5, 0}, 0, true, 0.75f},
                      LossCase{{2, 3, 17}, {3, 9, 16, 2, 5, 1}, -1, false, -2.5f},
                      LossCase{{3, 4}, {7, 7, 7}, 7, true, 1.0f},
                      LossCase{{3, 4}, {7, 7, 7}, 7, false, 3.0f}));

// The rows go to the kernels in runs between ignored targets: runs of every length, on every
// path, with rows wider than any vector and no multiple of one.
class CrossEntropyLossIsa : public IsaTest {};

// Rows with k % 5 == 1, the block 14 through 23 and the last row are ignored, leaving runs of one,
// two and four rows. The other targets are (k * 37) % 300; for example, k = 2 gives 74.
TEST_P(CrossEntropyLossIsa, RunsBetweenIgnoredRowsMatchPlainLoops) {
    const size_t B = 3, T = 13, V = 300;
    std::vector<int64_t> targets(B * T);
    for (size_t k = 0; k < targets.size(); ++k) {
        const bool ignored = k % 5 == 1 || (k >= 14 && k < 24) || k + 1 == targets.size();
        targets[k] = ignored ? -100 : static_cast<int64_t>((k * 37) % V);
    }
    for (bool mean : {true, false}) {
        SCOPED_TRACE(mean ? "mean" : "sum");
        Tensor logits = leaf(random_f32({B, T, V}, 6, 8.0f, 3));
        Tensor loss = CrossEntropyLoss(-100, mean).forward(logits, ids({B, T}, targets));
        const LossReference ref(values(logits), targets, V, -100, mean, 0.5f);
        EXPECT_EQ(testing::bits(loss.data_as<float>()[0]), testing::bits(ref.loss));
        loss.backward(f32(Shape(), {0.5f}));
        EXPECT_SAME_BITS(values(logits.grad()), ref.grad);
    }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, CrossEntropyLossIsa, all_isa_paths, isa_test_name);

// Bits 0 means a +0 loss in both reductions; backward with its default upstream must still leave
// an all-zero gradient.
TEST(CrossEntropyLoss, EveryTargetIgnoredGivesZeroLossAndZeroGradient) {
    for (bool mean : {true, false}) {
        Tensor logits = leaf(random_f32({3, 4}, 1));
        Tensor loss = CrossEntropyLoss(-100, mean).forward(logits, ids({3}, {-100, -100, -100}));
        EXPECT_EQ(testing::bits(loss.data_as<float>()[0]), 0u);
        loss.backward();
        EXPECT_SAME_BITS(values(logits.grad()), std::vector<float>(12, 0.0f));
    }
}

// Equal logits give softmax 1/5 for every class, so the mean loss is exactly log 5 in float; the
// logits are not made a leaf, so the loss needs no gradient.
TEST(CrossEntropyLoss, UniformLogitsGiveLogV) {
    const Tensor logits = f32({2, 5}, std::vector<float>(10, 0.25f));
    const Tensor loss = CrossEntropyLoss(-100, true).forward(logits, ids({2}, {1, 4}));
    EXPECT_EQ(loss.data_as<float>()[0], static_cast<float>(std::log(5.0)));
    EXPECT_FALSE(loss.requires_grad());
}

// -1 is both the ignore index and one of the targets, so both target types must skip the same row.
TEST(CrossEntropyLoss, Int32AndInt64TargetsAgree) {
    const Tensor logits = random_f32({2, 3, 6}, 3);
    const CrossEntropyLoss loss_fn(-1, true);
    const std::vector<int64_t> t = {0, 5, -1, 2, 3, 1};
    EXPECT_EQ(loss_fn.forward(logits, ids({2, 3}, t, DType::Int32)).data_as<float>()[0],
              loss_fn.forward(logits, ids({2, 3}, t)).data_as<float>()[0]);
}

// Each case passes every earlier check and fails only the one its message names, so the list fixes
// the order: logits rank, logits dtype, targets dtype, target rank, dimension sizes, emptiness,
// then vocabulary width.
TEST(CrossEntropyLoss, ForwardChecksInOrder) {
    const CrossEntropyLoss loss_fn(-100, true);
    const std::string p = "CrossEntropyLoss: ";
    const Tensor t3 = ids({3}, {0, 1, 2});
    struct Case {
        Tensor logits, targets;
        std::string message;
    };
    const std::vector<Case> cases = {
        {random_f32({12}, 1), t3, p + "logits must be 2D [seq, vocab] or 3D [batch, seq, vocab]"},
        {Tensor::zeros({2, 2, 2, 2}, DType::Int64, Device::cpu()), t3,
         p + "logits must be 2D [seq, vocab] or 3D [batch, seq, vocab]"},
        {Tensor::zeros({3, 4}, DType::Float64, Device::cpu()), t3, p + "logits must be Float32"},
        {random_f32({3, 4}, 1), Tensor::zeros({3}, DType::UInt8, Device::cpu()),
         p + "targets must be Int32 or Int64"},
        {random_f32({3, 4}, 1), Tensor::zeros({3}, DType::Float32, Device::cpu()),
         p + "targets must be Int32 or Int64"},
        {random_f32({6, 5}, 1), ids({2, 3}, {0, 0, 0, 0, 0, 0}),
         p + "2D logits require 1D targets"},
        {random_f32({4, 5}, 1), t3,
         p + "target sequence length does not match logits sequence length"},
        {random_f32({1, 3, 5}, 1), t3, p + "3D logits require 2D targets"},
        {random_f32({2, 3, 5}, 1), ids({3, 2}, {0, 0, 0, 0, 0, 0}),
         p + "target batch dimension does not match logits"},
        {random_f32({2, 3, 5}, 1), ids({2, 2}, {0, 0, 0, 0}),
         p + "target sequence dimension does not match logits"},
        {random_f32({0, 5}, 1), ids({0}, {}), p + "targets cannot be empty"},
        {random_f32({3, 0}, 1), t3, p + "vocabulary dimension must be greater than zero"},
    };
    for (const Case& c : cases) {
        expect_error<std::runtime_error>([&] { loss_fn.forward(c.logits, c.targets); }, c.message);
    }
}

// Ignored targets are skipped before the range check, so -100 passes and -1 is reported; in {4,
// 0}, the bad first target is the one reported.
TEST(CrossEntropyLoss, TargetOutsideVocabularyIsOutOfRange) {
    const Tensor logits = leaf(random_f32({2, 4}, 1));
    const CrossEntropyLoss loss_fn(-100, true);
    expect_error<std::out_of_range>(
        [&] {
            loss_fn.forward(logits, ids({2}, {-100, -1}));
        },
        "CrossEntropyLoss: target index -1 out of range [0, 4)");
    expect_error<std::out_of_range>(
        [&] {
            loss_fn.forward(logits, ids({2}, {4, 0}));
        },
        "CrossEntropyLoss: target index 4 out of range [0, 4)");
    // The ignore test comes first, so an ignore index outside [0, V) is fine.
    EXPECT_NO_THROW(CrossEntropyLoss(9, true).forward(logits, ids({2}, {9, 3})));
}

// Calls the backward node directly to test its own checks; both failures occur before any gradient
// is written, so the logits still have no gradient afterwards.
TEST(CrossEntropyLoss, BackwardChecksUpstreamAndTargetsBeforeWriting) {
    Tensor logits = leaf(random_f32({2, 4}, 1));
    Tensor targets = ids({2}, {1, 2});
    const Tensor loss = CrossEntropyLoss(-100, true).forward(logits, targets);
    const auto node = loss.grad_state()->grad_fn;
    expect_error<std::runtime_error>(
        [&] { node->backward(random_f32({2}, 1)); },
        "CrossEntropyLoss backward: expected scalar upstream gradient");
    // Targets changed after forward are checked again, every one before any gradient is written.
    targets.data_as<int64_t>()[1] = 4;
    expect_error<std::out_of_range>(
        [&] { node->backward(f32(Shape(), {1.0f})); },
        "CrossEntropyLoss backward: target index 4 out of range [0, 4)");
    EXPECT_FALSE(logits.has_grad());
}

}  // namespace
}  // namespace dakro
