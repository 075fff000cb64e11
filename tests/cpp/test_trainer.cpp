/*
 * Tests the Trainer, which drives a LanguageModel and an optimizer over a CausalLMDataset. The
 * constructor validates the config and registers the model's parameters with the optimizer.
 * train_epoch runs a seeded backward pass per batch and, at the end of each accumulation window,
 * measures the gradient norm, clips, and takes an optimizer step. evaluate computes a
 * token-weighted loss, and fit runs epochs up to a running total with optional validation,
 * best-model snapshots and early stopping. Reference loops written out by hand are compared bit
 * for bit against the trainer, RecordingCallback logs the hook order, and the reentry tests check
 * that a running trainer refuses calls into itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "nn/cross_entropy_loss.h"
#include "nn/language_model.h"
#include "optimizer_testing.h"
#include "test_support.h"
#include "train/adam.h"
#include "train/causal_lm_dataset.h"
#include "train/sgd.h"
#include "train/trainer.h"

namespace dakro {
namespace {

using namespace dakro::testing;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
// The models of these tests: vocabulary V, 6 positions, width 4, 2 heads, one layer; they train
// in microseconds.
constexpr size_t V = 7;

// Seven sequences of 2 to 5 tokens, all below V = 7. dataset_of takes the first count of them, so
// a count of 3 gives [1, 2, 3, 4], [5, 6, 0] and [2, 2, 5, 1, 3].
const std::vector<std::vector<int64_t>> seven_sequences = {
    {1, 2, 3, 4}, {5, 6, 0}, {2, 2, 5, 1, 3}, {4, 1}, {6, 5, 4, 3, 2}, {0, 1, 2}, {3, 3, 3, 6}};

// Adds the first count sequences. count is not checked against sequences.size(), so callers keep
// it at 7 or below. The -100 matches the ignore index of the reference loss built below, and
// PaddingIsScored shows that padded targets take this value.
CausalLMDataset dataset_of(const std::vector<std::vector<int64_t>>& sequences, size_t count) {
    CausalLMDataset d(0, -100);
    for (size_t i = 0; i < count; ++i) d.add_sequence(sequences[i]);
    return d;
}

// Records every hook call as a line of text, and the records handed to the hooks.
class RecordingCallback : public TrainerCallback {
  public:
    // One line per hook in call order, such as "epoch_begin 1" or "step 3", so a test can compare
    // the whole sequence of calls.
    std::vector<std::string> events;
    std::vector<TrainingMetrics> step_records;
    std::vector<TrainingMetrics> epoch_records;
    // Optional actions each hook runs after recording. They let a test poison gradients, rewrite
    // the model, throw, or call back into the trainer from inside a running call.
    std::function<void()> at_train_begin;
    std::function<void(uint64_t)> at_epoch_begin;
    std::function<void(const TrainingMetrics&)> at_step_end;
    std::function<void(const TrainingMetrics&)> at_epoch_end;
    std::function<void()> at_train_end;

    void on_train_begin() override {
        events.push_back("train_begin");
        if (at_train_begin) at_train_begin();
    }
    void on_epoch_begin(uint64_t epoch) override {
        events.push_back("epoch_begin " + std::to_string(epoch));
        if (at_epoch_begin) at_epoch_begin(epoch);
    }
    void on_step_end(const TrainingMetrics& m) override {
        events.push_back("step " + std::to_string(m.global_step));
        // Records are stored by value, so later changes to the trainer's metrics do not alter
        // them.
        step_records.push_back(m);
        if (at_step_end) at_step_end(m);
    }
    void on_epoch_end(const TrainingMetrics& m) override {
        events.push_back("epoch_end " + std::to_string(m.epoch));
        epoch_records.push_back(m);
        if (at_epoch_end) at_epoch_end(m);
    }
    void on_train_end() override {
        events.push_back("train_end");
        if (at_train_end) at_train_end();
    }
};

// Copies each parameter's values in the order model.parameters() gives, for later bit-exact
// comparison.
std::vector<std::vector<float>> parameter_values(LanguageModel& model) {
    std::vector<std::vector<float>> out;
    for (const Tensor* p : model.parameters()) out.push_back(values(*p));
    return out;
}

void expect_same_parameters(LanguageModel& model, const std::vector<std::vector<float>>& expected,
                            const std::string& what) {
    const std::vector<std::vector<float>> actual = parameter_values(model);
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        // Each failure is labelled with the parameter's index in that order.
        expect_bits_equal(actual[i], expected[i], what + ", parameter " + std::to_string(i));
    }
}

// ---- construction

TEST(TrainerConstructor, ChecksTheConfigInOrderBeforeRegistering) {
    // Each case changes one or two fields. Where two are invalid, the expected message shows which
    // check comes first: epochs before batch_size, gradient_accumulation_steps before
    // max_grad_norm, and max_grad_norm before early_stopping_min_delta, which also holds for NaN.
    const struct {
        std::function<void(TrainerConfig&)> change;
        std::string message;
    } cases[] = {
        {[](TrainerConfig& c) { c.epochs = 0; }, "Trainer: epochs must be greater than zero"},
        {[](TrainerConfig& c) {
             c.epochs = 0;
             c.batch_size = 0;
         },
         "Trainer: epochs must be greater than zero"},
        {[](TrainerConfig& c) { c.batch_size = 0; },
         "Trainer: batch_size must be greater than zero"},
        {[](TrainerConfig& c) {
             c.gradient_accumulation_steps = 0;
             c.max_grad_norm = -1.0f;
         },
         "Trainer: gradient_accumulation_steps must be greater than zero"},
        {[](TrainerConfig& c) { c.max_grad_norm = -1.0f; },
         "Trainer: max_grad_norm must be finite and >= 0"},
        {[](TrainerConfig& c) { c.max_grad_norm = inf; },
         "Trainer: max_grad_norm must be finite and >= 0"},
        {[](TrainerConfig& c) {
             c.max_grad_norm = nan;
             c.early_stopping_min_delta = nan;
         },
         "Trainer: max_grad_norm must be finite and >= 0"},
        {[](TrainerConfig& c) { c.early_stopping_min_delta = -0.5f; },
         "Trainer: invalid early_stopping_min_delta"},
        {[](TrainerConfig& c) { c.early_stopping_min_delta = inf; },
         "Trainer: invalid early_stopping_min_delta"},
        {[](TrainerConfig& c) {
             c.early_stopping = true;
             c.early_stopping_patience = 0;
         },
         "Trainer: early_stopping_patience must be > 0"},
    };
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    for (const auto& c : cases) {
        TrainerConfig config;
        c.change(config);
        expect_error<std::invalid_argument>([&] { Trainer trainer(model, sgd, config); },
                                            c.message);
        // A refused config must leave the optimizer with no parameters, so every check runs before
        // registration.
        EXPECT_EQ(sgd.parameter_count(), 0u) << c.message;
    }

    // Edge values that pass; patience 0 is fine while early stopping is off.
    TrainerConfig config;
    // -0.0 compares equal to 0, so both values pass the >= 0 checks.
    config.max_grad_norm = -0.0f;
    config.early_stopping_min_delta = -0.0f;
    config.early_stopping_patience = 0;
    Trainer trainer(model, sgd, config);
    // A successful construction registers exactly the model's parameters, in the same order.
    EXPECT_EQ(sgd.parameter_count(), model.parameters().size());
    EXPECT_EQ(sgd.parameters(), model.parameters());
    EXPECT_EQ(&trainer.model(), &model);
    EXPECT_EQ(&trainer.optimizer(), &sgd);
    EXPECT_EQ(trainer.current_epoch(), 0u);
    EXPECT_EQ(trainer.global_step(), 0u);
    EXPECT_FALSE(trainer.has_best_model());
    // No evaluation has run yet, so the best loss starts at infinity and no snapshot exists.
    EXPECT_EQ(trainer.best_eval_loss(), inf);
    EXPECT_TRUE(trainer.history().empty());
    EXPECT_TRUE(trainer.last_metrics().gradient_finite && trainer.last_metrics().loss_finite);

    // A second trainer on the same optimizer registers nothing twice.
    Trainer again(model, sgd, TrainerConfig());
    // The count still equals the model's parameter count rather than twice it.
    EXPECT_EQ(sgd.parameter_count(), model.parameters().size());
}

TEST(TrainerConstructor, AFailedRegistrationLeavesTheOptimizerAsItWas) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    // Parameter 5 no longer requires gradients, so registering the model's parameters must fail on
    // it.
    model.parameters()[5]->requires_grad_(false);
    // An optimizer with a parameter of its own and the moments of one step.
    Tensor own = parameter({1.0f, 2.0f, 3.0f});
    Adam adam(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    adam.add_parameter(own);
    set_grad(own, {0.5f, -1.0f, 2.0f});
    adam.step();
    // The serialized state before the failed construction. Comparing it afterwards shows that no
    // parameter was added and no moment was changed.
    std::ostringstream before;
    adam.save_state(before);

    expect_error<std::runtime_error>([&] { Trainer trainer(model, adam, TrainerConfig()); },
                                     "Optimizer: parameter must require gradients");
    // Parameters 0 to 4 come before the refused one, yet the list holds only own, so registration
    // is all or nothing.
    EXPECT_EQ(adam.parameters(), std::vector<Tensor*>{&own});
    EXPECT_EQ(adam.step_count(), 1u);
    std::ostringstream after;
    adam.save_state(after);
    EXPECT_EQ(after.str(), before.str());
}

// ---- gradient norm and clipping

TEST(TrainerGradients, NormSumsSquaresInDoubleAndStopsAtNonFinite) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    Trainer trainer(model, sgd, TrainerConfig());
    EXPECT_EQ(trainer.calculate_gradient_norm(), 0.0f);  // no gradients at all

    std::vector<Tensor*> params = model.parameters();
    // Gradients on three parameters only; the others have none and are skipped.
    const std::vector<size_t> with_grad = {0, 1, params.size() - 1};
    for (size_t k : with_grad) {
        set_grad(*params[k],
                 random_values(params[k]->numel(), 10 + static_cast<uint32_t>(k), 1.0f, 8));
    }
    // The expected norm: squares summed with fma in double, in parameter order and then element
    // order, and rounded to float only after the square root. Matching bits requires the trainer
    // to use the same order and precision.
    double sum = 0.0;
    for (size_t k : with_grad) {
        for (float g : values(params[k]->grad())) {
            sum = std::fma(static_cast<double>(g), static_cast<double>(g), sum);
        }
    }
    EXPECT_SAME_BITS(trainer.calculate_gradient_norm(), static_cast<float>(std::sqrt(sum)));

    // Any non-finite gradient element makes the norm +inf, including NaN, which would otherwise
    // spread into the sum as NaN.
    for (float bad : {nan, inf, -inf}) {
        params[1]->grad().data_as<float>()[3] = bad;
        EXPECT_EQ(trainer.calculate_gradient_norm(), inf) << bad;
    }

    // A norm that rounds to the largest float stays finite; one beyond it overflows.
    const float largest = std::numeric_limits<float>::max();
    // Zeroes the three gradients so only the planted values count. The largest float squared
    // (about 1.16e77) plus 1e60 roots back to the largest float. Two elements of 3e38 give
    // sqrt(1.8e77), about 4.24e38, which exceeds the float maximum of about 3.4e38 and converts to
    // inf.
    for (size_t k : with_grad) params[k]->zero_grad();
    params[1]->grad().data_as<float>()[3] = largest;
    params[0]->grad().data_as<float>()[0] = 1e30f;
    EXPECT_EQ(trainer.calculate_gradient_norm(), largest);
    params[1]->grad().data_as<float>()[3] = 3e38f;
    params[1]->grad().data_as<float>()[4] = 3e38f;
    EXPECT_EQ(trainer.calculate_gradient_norm(), inf);

    // Replaces a gradient with Int32 zeros; both the norm and clipping refuse it.
    params[1]->grad() = Tensor::zeros(params[1]->shape(), DType::Int32, Device::cpu());
    expect_error<std::runtime_error>([&] { trainer.calculate_gradient_norm(); },
                                     "Trainer: gradients must be Float32");
    expect_error<std::runtime_error>([&] { trainer.clip_gradients(1.0f, 2.0f); },
                                     "Trainer: gradients must be Float32");
}

TEST(TrainerGradients, ClipScalesOnlyAboveTheThreshold) {
    // clip_gradients uses the total passed in rather than measuring the gradients, so any total
    // can be tested. Per these cases, it scales only when max_norm is positive, total is finite
    // and total is above max_norm. Equal totals, non-positive or NaN thresholds and non-finite
    // totals leave gradients unchanged. For example, 0.3 / 7 scales every element by about 0.043.
    const struct {
        float max_norm;
        float total;
        bool scales;
    } cases[] = {
        {1.0f, 2.0f, true},  {1.0f, 1.0f, false},  {1.0f, 0.5f, false},
        {0.0f, 2.0f, false}, {-1.0f, 2.0f, false}, {1.0f, inf, false},
        {1.0f, nan, false},  {nan, 2.0f, false},   {0.3f, 7.0f, true},
    };
    for (const auto& c : cases) {
        LanguageModel model(V, 6, 4, 2, 8, 1, true);
        SGD sgd(0.1f, 0.0f, 0.0f);
        Trainer trainer(model, sgd, TrainerConfig());
        std::vector<Tensor*> params = model.parameters();
        set_grad(*params[1], random_values(params[1]->numel(), 3, 2.0f));
        set_grad(*params.back(), random_values(params.back()->numel(), 4, 2.0f));
        const std::vector<float> a = values(params[1]->grad());
        const std::vector<float> b = values(params.back()->grad());
        trainer.clip_gradients(c.max_norm, c.total);

        // The expected values multiply every element by the same float scale, so the results must
        // match bit for bit.
        const float scale = c.max_norm / c.total;
        std::vector<float> want_a = a, want_b = b;
        if (c.scales) {
            for (float& g : want_a) g = scale * g;
            for (float& g : want_b) g = scale * g;
        }
        const std::string what = std::to_string(c.max_norm) + " / " + std::to_string(c.total);
        expect_bits_equal(values(params[1]->grad()), want_a, what);
        expect_bits_equal(values(params.back()->grad()), want_b, what);
        // Parameter 0 had no gradient and must still have none after clipping.
        EXPECT_FALSE(params[0]->has_grad());
    }
}

// ---- one epoch, against the loop written out with the seeds of the table

struct EpochCase {
    std::string name;
    size_t sequences;
    size_t batch_size;
    uint64_t accumulation;
    float max_grad_norm;
    std::vector<float> seeds;         // the backward seed of every batch, in order
    std::vector<size_t> steps_after;  // 1-based batch numbers that close a window
};

void PrintTo(const EpochCase& c, std::ostream* os) { *os << c.name; }

class TrainEpoch : public ::testing::TestWithParam<EpochCase> {};

TEST_P(TrainEpoch, MatchesTheAccumulationLoopWrittenOut) {
    // A case's seeds are the factors each batch's loss is multiplied by in its backward pass.
    // steps_after lists the batches after which an optimizer step must fall.
    const EpochCase& c = GetParam();
    const float lr = 0.1f, momentum = 0.9f, decay = 0.01f;
    const CausalLMDataset data = dataset_of(seven_sequences, c.sequences);
    TrainerConfig config;
    config.batch_size = c.batch_size;
    config.gradient_accumulation_steps = c.accumulation;
    config.max_grad_norm = c.max_grad_norm;

    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(lr, momentum, decay);
    Trainer trainer(model, sgd, config);
    RecordingCallback calls;
    trainer.add_callback(calls);
    // The trainer's result. The rest of the test repeats the same training by hand on a second
    // model.
    const TrainingMetrics r = trainer.train_epoch(data);

    // The reference: the same model, seeded backward passes, the norm, clipping and the SGD rule.
    LanguageModel ref(V, 6, 4, 2, 8, 1, true);
    std::vector<Tensor*> params = ref.parameters();
    // Momentum buffers for expected_sgd, one per parameter, starting at zero.
    std::vector<std::vector<float>> buffers(params.size());
    for (size_t k = 0; k < params.size(); ++k) buffers[k].assign(params[k]->numel(), 0.0f);
    // Ignore index -100, matching the padding targets of dataset_of.
    const CrossEntropyLoss loss_fn(-100, true);
    // Loss weighted by valid tokens and accumulated in double with fma, so the epoch loss is total
    // loss over total tokens rather than a mean of batch means.
    double weighted = 0.0;
    uint64_t tokens = 0;
    float last_norm = 0.0f;
    float last_clipped = 0.0f;
    bool clipped = false;
    // The table must give exactly one seed per batch.
    ASSERT_EQ(c.seeds.size(), data.num_batches(c.batch_size, false));
    for (size_t i = 0; i < c.seeds.size(); ++i) {
        const CausalLMBatch batch = data.batch(i, c.batch_size, false);
        Tensor loss = loss_fn.forward(ref.forward(batch.input), batch.targets);
        // A scalar ones tensor overwritten with the batch's seed. Backward with it scales this
        // batch's share of the gradient, which accumulates across the window until zero_grad.
        Tensor seed = Tensor::ones(Shape(), DType::Float32, Device::cpu());
        seed.data_as<float>()[0] = c.seeds[i];
        loss.backward(seed);
        weighted = std::fma(static_cast<double>(loss.data_as<float>()[0]),
                            static_cast<double>(batch.valid_tokens), weighted);
        tokens += batch.valid_tokens;
        // Batches that do not close a window only add gradient.
        if (std::find(c.steps_after.begin(), c.steps_after.end(), i + 1) == c.steps_after.end()) {
            continue;
        }
        double sum = 0.0;
        for (Tensor* p : params) {
            for (float g : values(p->grad())) sum = std::fma(double(g), double(g), sum);
        }
        last_norm = static_cast<float>(std::sqrt(sum));
        last_clipped = last_norm;
        // Only a positive threshold below the norm scales the gradients, and the reported clipped
        // norm is then the threshold itself.
        if (c.max_grad_norm > 0.0f && last_norm > c.max_grad_norm) {
            const float scale = c.max_grad_norm / last_norm;
            for (Tensor* p : params) {
                float* g = p->grad().data_as<float>();
                for (size_t j = 0; j < p->numel(); ++j) g[j] = scale * g[j];
            }
            clipped = true;
            last_clipped = c.max_grad_norm;
        }
        // Each parameter goes through the written-out SGD rule with its own momentum buffer, is
        // written back, and has its gradient zeroed for the next window.
        for (size_t k = 0; k < params.size(); ++k) {
            std::vector<float> w = values(*params[k]);
            expected_sgd(w, values(params[k]->grad()), &buffers[k], lr, momentum, decay);
            std::copy(w.begin(), w.end(), params[k]->data_as<float>());
            params[k]->zero_grad();
        }
    }

    // Bit-exact agreement of the parameters means the trainer used the same seeds, order of
    // operations and clipping as the loop above.
    expect_same_parameters(model, parameter_values(ref), c.name);
    EXPECT_EQ(r.batches, c.seeds.size());
    EXPECT_EQ(r.optimizer_steps, c.steps_after.size());
    EXPECT_EQ(r.global_step, c.steps_after.size());
    EXPECT_EQ(trainer.global_step(), c.steps_after.size());
    EXPECT_EQ(r.tokens, tokens);
    // The loss is weighted / tokens, computed in double and rounded once. Perplexity is the exp of
    // that float loss.
    EXPECT_SAME_BITS(r.loss, static_cast<float>(weighted / static_cast<double>(tokens)));
    EXPECT_SAME_BITS(r.perplexity, std::exp(r.loss));
    // The reported norms are those of the epoch's last window.
    EXPECT_SAME_BITS(r.gradient_norm, last_norm);
    EXPECT_SAME_BITS(r.clipped_gradient_norm, last_clipped);
    EXPECT_EQ(r.gradient_clipped, clipped);
    EXPECT_EQ(r.learning_rate, lr);
    // train_epoch alone leaves epoch at 0; only fit numbers epochs, starting from 1.
    EXPECT_EQ(r.epoch, 0u);
    EXPECT_TRUE(r.loss_finite && r.gradient_finite);
    // Timing only needs to be positive; the rates come from it by plain division.
    EXPECT_GT(r.epoch_seconds, 0.0);
    EXPECT_DOUBLE_EQ(r.tokens_per_second, static_cast<double>(r.tokens) / r.epoch_seconds);
    EXPECT_DOUBLE_EQ(r.batches_per_second, static_cast<double>(r.batches) / r.epoch_seconds);
    EXPECT_TRUE(trainer.history().empty());  // only fit adds records
    EXPECT_EQ(trainer.last_metrics().loss, r.loss);

    // One hook per step, with the trainer's step count and no loss or timing yet.
    ASSERT_EQ(calls.step_records.size(), c.steps_after.size());
    for (size_t s = 0; s < calls.step_records.size(); ++s) {
        const TrainingMetrics& m = calls.step_records[s];
        EXPECT_EQ(m.global_step, s + 1);
        EXPECT_EQ(m.optimizer_steps, s + 1);
        EXPECT_EQ(m.batches, c.steps_after[s]);
        EXPECT_EQ(m.loss, 0.0f);
        EXPECT_EQ(m.perplexity, 0.0f);
        EXPECT_EQ(m.epoch_seconds, 0.0);
    }
    EXPECT_EQ(calls.events.size(), c.steps_after.size());  // no other hook in train_epoch
}

const float quarter = 1.0f / 4.0f;
const float half = 1.0f / 2.0f;
const float third = 1.0f / 3.0f;

// Each batch's seed is 1 / gradient_accumulation_steps, except the epoch's last batch, which gets
// 1 / the number of batches in its window. With 7 batches in windows of 4, the windows are batches
// 1-4 and 5-7, so batches 5 and 6 keep 1/4 and batch 7 gets 1/3. In ShortBatchLast, 7 sequences at
// batch size 2 give 4 batches, and the last batch holds one sequence. The last two cases rerun the
// same windows with thresholds of 1e-3 and 1e6; the reference decides per window whether to clip.
INSTANTIATE_TEST_SUITE_P(
    Windows, TrainEpoch,
    ::testing::Values(
        EpochCase{"SevenBatchesByFour",
                  7,
                  1,
                  4,
                  0.0f,
                  {quarter, quarter, quarter, quarter, quarter, quarter, third},
                  {4, 7}},
        EpochCase{"FiveBatchesByTwo", 5, 1, 2, 0.0f, {half, half, half, half, 1.0f}, {2, 4, 5}},
        EpochCase{"NoAccumulation", 3, 1, 1, 0.0f, {1.0f, 1.0f, 1.0f}, {1, 2, 3}},
        EpochCase{"ShortBatchLast", 7, 2, 3, 0.0f, {third, third, third, 1.0f}, {3, 4}},
        EpochCase{"WindowLongerThanTheEpoch", 3, 1, 8, 0.0f, {0.125f, 0.125f, third}, {3}},
        EpochCase{"ClippedEveryStep",
                  7,
                  1,
                  4,
                  1e-3f,
                  {quarter, quarter, quarter, quarter, quarter, quarter, third},
                  {4, 7}},
        EpochCase{
            "ThresholdAboveEveryNorm", 5, 1, 2, 1e6f, {half, half, half, half, 1.0f}, {2, 4, 5}}),
    [](const auto& info) { return info.param.name; });

// ---- epochs and fit

TEST(TrainerFit, EpochsAreATotalOverEveryFitCall) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    TrainerConfig config;
    config.epochs = 2;
    config.batch_size = 2;
    Trainer trainer(model, adam, config);
    RecordingCallback calls;
    trainer.add_callback(calls);
    // Three sequences at batch size 2 give two batches per epoch, hence two steps per epoch
    // without accumulation.
    const CausalLMDataset data = dataset_of(seven_sequences, 3);

    const TrainingMetrics last = trainer.fit(data);
    // Epoch numbers in the hooks restart at 1 for this trainer, while step numbers run on across
    // epochs.
    EXPECT_EQ(calls.events, (std::vector<std::string>{
                                "train_begin", "epoch_begin 1", "step 1", "step 2", "epoch_end 1",
                                "epoch_begin 2", "step 3", "step 4", "epoch_end 2", "train_end"}));
    EXPECT_EQ(trainer.global_step(), 4u);
    EXPECT_EQ(trainer.current_epoch(), 2u);
    ASSERT_EQ(trainer.history().size(), 2u);
    const TrainingMetrics& first = trainer.history().at(0);
    const TrainingMetrics& second = trainer.history().at(1);
    EXPECT_EQ(first.epoch, 1u);
    EXPECT_EQ(second.epoch, 2u);
    EXPECT_EQ(first.optimizer_steps, 2u);
    // The first epoch of a fit call has no earlier loss, so its reduction is 0. Later epochs
    // record the previous loss minus their own.
    EXPECT_EQ(first.loss_reduction, 0.0f);
    EXPECT_SAME_BITS(second.loss_reduction, first.loss - second.loss);
    EXPECT_GT(second.loss_reduction, 0.0f);
    EXPECT_SAME_BITS(last.loss, second.loss);
    EXPECT_SAME_BITS(trainer.last_metrics().loss_reduction, second.loss_reduction);
    EXPECT_SAME_BITS(calls.epoch_records[1].loss_reduction, second.loss_reduction);
    EXPECT_FALSE(second.is_best);  // set only with a validation set

    // Nothing is left to train: two hooks, no record, the counters refreshed.
    calls.events.clear();
    // epochs is a total over every fit call, and two are done, so no epoch runs.
    const TrainingMetrics again = trainer.fit(data);
    EXPECT_EQ(calls.events, (std::vector<std::string>{"train_begin", "train_end"}));
    EXPECT_EQ(trainer.history().size(), 2u);
    EXPECT_EQ(again.epoch, 2u);
    EXPECT_EQ(again.global_step, 4u);
    // The returned record still carries the learning rate and the last loss, although no epoch
    // ran.
    EXPECT_SAME_BITS(again.learning_rate, 0.01f);
    EXPECT_SAME_BITS(again.loss, second.loss);

    // Raising the total trains the missing epoch only.
    trainer.config().epochs = 3;
    // Only epoch 3 runs, and as the first epoch of this call its loss reduction is 0 again.
    trainer.fit(data);
    EXPECT_EQ(trainer.current_epoch(), 3u);
    EXPECT_EQ(trainer.history().size(), 3u);
    EXPECT_EQ(trainer.history().at(2).loss_reduction, 0.0f);  // first epoch of this call
}

TEST(TrainerFit, CallbacksRunInRegistrationOrderAsOftenAsAdded) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    Trainer trainer(model, sgd, TrainerConfig());
    std::vector<std::string> order;
    RecordingCallback a, b;
    a.at_epoch_begin = [&](uint64_t) { order.push_back("a"); };
    b.at_epoch_begin = [&](uint64_t) { order.push_back("b"); };
    trainer.add_callback(a);
    trainer.add_callback(b);
    // Registering a twice makes it run twice per hook, in registration order.
    trainer.add_callback(a);
    trainer.fit(dataset_of(seven_sequences, 2));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));
    // a records every hook twice, once for each registration.
    EXPECT_EQ(a.events.size(), 2 * b.events.size());

    // After clear_callbacks no hook runs, so order stays at its three entries through the extra
    // epoch.
    trainer.clear_callbacks();
    trainer.config().epochs = 2;
    trainer.fit(dataset_of(seven_sequences, 2));
    EXPECT_EQ(order.size(), 3u);
}

TEST(TrainerFit, EmptyAndBatchlessDatasetsAreRefused) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    // With drop_last, three sequences at batch size 4 leave no full batch, so the dataset is not
    // empty but yields zero batches.
    config.batch_size = 4;
    config.drop_last = true;
    Trainer trainer(model, sgd, config);
    RecordingCallback calls;
    trainer.add_callback(calls);
    const CausalLMDataset empty(0, -100);
    const CausalLMDataset three = dataset_of(seven_sequences, 3);
    // Empty datasets are refused with invalid_argument. fit checks the training set before the
    // validation set.
    expect_error<std::invalid_argument>([&] { trainer.train_epoch(empty); },
                                        "Trainer::train_epoch: dataset is empty");
    expect_error<std::invalid_argument>([&] { trainer.evaluate(empty); },
                                        "Trainer::evaluate: dataset is empty");
    expect_error<std::invalid_argument>([&] { trainer.fit(empty); },
                                        "Trainer::fit: dataset is empty");
    expect_error<std::invalid_argument>([&] { trainer.fit(empty, empty); },
                                        "Trainer::fit: dataset is empty");
    expect_error<std::invalid_argument>([&] { trainer.fit(three, empty); },
                                        "Trainer::fit: validation dataset is empty");
    // None of the empty-dataset refusals ran a hook.
    EXPECT_TRUE(calls.events.empty());
    // Zero batches is a runtime_error, not invalid_argument, in both train_epoch and evaluate.
    expect_error<std::runtime_error>([&] { trainer.train_epoch(three); },
                                     "Trainer::train_epoch: zero batches");
    expect_error<std::runtime_error>([&] { trainer.evaluate(three); },
                                     "Trainer::evaluate: zero batches");

    // fit has advanced the epoch and skips on_train_end when the epoch fails.
    expect_error<std::runtime_error>([&] { trainer.fit(three); },
                                     "Trainer::train_epoch: zero batches");
    // The epoch was counted and began, but no record was added and on_train_end never ran.
    EXPECT_EQ(calls.events, (std::vector<std::string>{"train_begin", "epoch_begin 1"}));
    EXPECT_EQ(trainer.current_epoch(), 1u);
    EXPECT_TRUE(trainer.history().empty());
}

TEST(TrainerFit, PaddingIsScoredWhenTheIgnoreIndexesDiffer) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.batch_size = 2;
    // With ignore_index -1, the -100 padding targets are scored as classes, and the loss rejects
    // them as outside [0, 7).
    config.ignore_index = -1;
    Trainer trainer(model, sgd, config);
    // [1, 2, 3, 4] and [5, 6, 0] in one batch: the second row is padded with target -100.
    expect_error<std::out_of_range>([&] { trainer.train_epoch(dataset_of(seven_sequences, 2)); },
                                    "CrossEntropyLoss: target index -100 out of range [0, 7)");
    // The failure comes before any step is taken.
    EXPECT_EQ(trainer.global_step(), 0u);
}

TEST(TrainerFit, EvaluateReadsNothingButTheLoss) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.epochs = 2;
    Trainer trainer(model, sgd, config);
    const CausalLMDataset data = dataset_of(seven_sequences, 3);
    // train_epoch takes 3 steps without counting an epoch, and fit with a total of 1 trains epoch
    // 1 with 3 more. That gives global_step 6 and one history record.
    trainer.train_epoch(data);
    trainer.config().epochs = 1;
    trainer.fit(data);
    const std::vector<std::vector<float>> before = parameter_values(model);

    // evaluate must leave the parameters untouched and every gradient at zero.
    const TrainingMetrics e = trainer.evaluate(data);
    expect_same_parameters(model, before, "after evaluate");
    for (const Tensor* p : model.parameters()) {
        for (float g : values(p->grad())) ASSERT_EQ(g, 0.0f);
    }
    // The loss of the three sequences, token-weighted, from the model as it stands.
    const CrossEntropyLoss loss_fn(-100, true);
    // The loss written out batch by batch, as evaluate is expected to weight it.
    double weighted = 0.0;
    for (size_t i = 0; i < 3; ++i) {
        const CausalLMBatch b = data.batch(i, 1, false);
        const float v = loss_fn.forward(model.forward(b.input), b.targets).data_as<float>()[0];
        weighted = std::fma(double(v), double(b.valid_tokens), weighted);
    }
    // Sequences of 4, 3 and 5 tokens give 3 + 2 + 4 = 9 targets, one fewer than each sequence's
    // tokens, hence the division by 9.
    EXPECT_SAME_BITS(e.loss, static_cast<float>(weighted / 9.0));
    EXPECT_EQ(e.tokens, 9u);
    EXPECT_EQ(e.batches, 3u);
    // evaluate reports the trainer's epoch, step count and learning rate, takes no optimizer
    // steps, and reports no time and no norm.
    EXPECT_EQ(e.epoch, 1u);
    EXPECT_EQ(e.global_step, 6u);
    EXPECT_EQ(e.optimizer_steps, 0u);
    EXPECT_EQ(e.epoch_seconds, 0.0);
    EXPECT_EQ(e.gradient_norm, 0.0f);
    EXPECT_EQ(e.learning_rate, 0.1f);
    // evaluate updates last_metrics but adds no history record.
    EXPECT_EQ(trainer.last_metrics().loss, e.loss);
    EXPECT_EQ(trainer.history().size(), 1u);
}

TEST(TrainerFit, PerplexityOfTheLoss) {
    // The limit sits near 88.72, where exp overflows float, so 88.5 gives inf while 88.0 gives
    // about 1.65e38. Non-finite losses give 0 rather than NaN or inf.
    EXPECT_EQ(perplexity(88.5f), inf);
    EXPECT_SAME_BITS(perplexity(88.0f), std::exp(88.0f));
    EXPECT_GT(perplexity(88.0f), 1.6e38f);
    EXPECT_EQ(perplexity(0.0f), 1.0f);
    EXPECT_SAME_BITS(perplexity(2.5f), std::exp(2.5f));
    for (float bad : {nan, inf, -inf}) EXPECT_EQ(perplexity(bad), 0.0f);
}

// ---- failures inside an epoch

TEST(TrainerFailures, NonFiniteGradientsAreClearedBeforeTheError) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    // With accumulation 2, four sequences give four batches and steps after batches 2 and 4.
    config.gradient_accumulation_steps = 2;
    Trainer trainer(model, sgd, config);
    const CausalLMDataset data = dataset_of(seven_sequences, 4);
    trainer.train_epoch(data);
    const TrainingMetrics before = trainer.last_metrics();

    // After the first step a NaN sits in a cleared gradient, so the second window's norm is NaN.
    RecordingCallback poison;
    poison.at_step_end = [&](const TrainingMetrics&) {
        model.parameters()[2]->grad().data_as<float>()[0] = nan;
    };
    trainer.add_callback(poison);
    expect_error<std::runtime_error>([&] { trainer.train_epoch(data); },
                                     "Trainer: gradient contains NaN or Inf");
    EXPECT_EQ(trainer.global_step(), 3u);  // the first step of the failed epoch stays taken
    for (const Tensor* p : model.parameters()) {
        for (float g : values(p->grad())) ASSERT_EQ(g, 0.0f);
    }
    // last_metrics is refreshed only when an epoch finishes, so it still holds the first epoch's
    // record.
    EXPECT_EQ(trainer.last_metrics().global_step, before.global_step);
    EXPECT_SAME_BITS(trainer.last_metrics().loss, before.loss);
}

TEST(TrainerFailures, NonFiniteLossStopsTheEpoch) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    Trainer trainer(model, sgd, TrainerConfig());
    RecordingCallback poison;
    // After the first step, a NaN in the output bias makes every later loss NaN.
    poison.at_step_end = [&](const TrainingMetrics&) {
        model.lm_head().bias().data_as<float>()[0] = nan;
    };
    trainer.add_callback(poison);
    expect_error<std::runtime_error>([&] { trainer.fit(dataset_of(seven_sequences, 3)); },
                                     "Trainer: loss is not finite");
    // One step was taken and epoch 1 began, but no record was added and last_metrics still has
    // step 0.
    EXPECT_EQ(trainer.global_step(), 1u);
    EXPECT_EQ(trainer.current_epoch(), 1u);
    EXPECT_TRUE(trainer.history().empty());
    EXPECT_EQ(trainer.last_metrics().global_step, 0u);
}

TEST(TrainerFailures, AThrowingCallbackEndsFitWithoutTheEndHook) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.epochs = 3;
    Trainer trainer(model, sgd, config);
    RecordingCallback calls;
    // Throws from the second epoch's end hook, so the third epoch never starts.
    calls.at_epoch_end = [](const TrainingMetrics& m) {
        if (m.epoch == 2) throw std::runtime_error("callback failed");
    };
    trainer.add_callback(calls);
    expect_error<std::runtime_error>([&] { trainer.fit(dataset_of(seven_sequences, 2)); },
                                     "callback failed");
    EXPECT_EQ(calls.events.back(), "epoch_end 2");
    EXPECT_EQ(trainer.history().size(), 2u);  // the record was added before the hook
    EXPECT_EQ(trainer.current_epoch(), 2u);
}

TEST(TrainerFailures, AnInterruptStopsAtTheNextBatch) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.gradient_accumulation_steps = 2;
    config.epochs = 3;
    Trainer trainer(model, sgd, config);
    const CausalLMDataset data = dataset_of(seven_sequences, 7);  // steps after batches 2, 4, 6, 7
    {
        const CountingInterrupt interrupt;
        trainer.train_epoch(data);
        EXPECT_EQ(CountingInterrupt::seen(), 7u);  // one check before every batch
        trainer.evaluate(data);
        // evaluate also checks before each of its 7 batches.
        EXPECT_EQ(CountingInterrupt::seen(), 14u);
    }
    // train_epoch took its 4 steps; evaluate took none.
    EXPECT_EQ(trainer.global_step(), 4u);
    {
        // Before the fourth batch of fit's second epoch: its first step taken, the third batch's
        // gradient still in place, as any failure there leaves them.
        const CountingInterrupt interrupt(7 + 3);
        // The first epoch of fit passes 7 checks and takes steps 5 to 8. The second epoch passes 3
        // more checks and takes step 9 after batch 2, and the 11th check, before batch 4, throws.
        expect_error<std::runtime_error>([&] { trainer.fit(data); }, "interrupted");
        EXPECT_EQ(CountingInterrupt::seen(), 11u);
    }
    // current_epoch is 2 with only epoch 1 recorded, last_metrics holds step 8, and the output
    // bias gradient still holds batch 3's contribution.
    EXPECT_EQ(trainer.current_epoch(), 2u);
    EXPECT_EQ(trainer.global_step(), 9u);
    ASSERT_EQ(trainer.history().size(), 1u);
    EXPECT_EQ(trainer.last_metrics().global_step, 8u);
    EXPECT_NE(values(model.lm_head().bias().grad()), std::vector<float>(V, 0.0f));
    const TrainingMetrics before = trainer.last_metrics();
    {
        // A failed evaluate leaves last_metrics as it was.
        const CountingInterrupt interrupt(2);
        expect_error<std::runtime_error>([&] { trainer.evaluate(data); }, "interrupted");
    }
    EXPECT_SAME_BITS(trainer.last_metrics().loss, before.loss);

    // Without the check, training goes on from there.
    const TrainingMetrics last = trainer.fit(data);
    // current_epoch was 2, so fit trains epoch 3 only, with 4 more steps: 9 + 4 = 13.
    EXPECT_EQ(last.epoch, 3u);
    EXPECT_EQ(trainer.global_step(), 13u);
    EXPECT_EQ(trainer.history().size(), 2u);
}

// ---- validation: best loss, snapshot, early stopping

// Validation sequences whose every target is token 3. With the output weight at zero the logits
// are the output bias, and a bias of c at token 3 (0 elsewhere) gives the loss log(6 + e^c) - c.
const std::vector<std::vector<int64_t>> validation_sequences = {{3, 3, 3}, {3, 3}};

// For example, c = 0 gives log 7, about 1.946, and c = 1 gives log(6 + e) - 1, about 1.165.
double validation_loss(double c) { return std::log(6.0 + std::exp(c)) - c; }

void set_output(LanguageModel& model, float c) {
    Tensor& w = model.lm_head().weight();
    std::fill(w.data_as<float>(), w.data_as<float>() + w.numel(), 0.0f);
    Tensor& b = model.lm_head().bias();
    std::fill(b.data_as<float>(), b.data_as<float>() + b.numel(), 0.0f);
    // Called from the step hook, so the validation run at the end of the epoch sees exactly this
    // output layer.
    b.data_as<float>()[3] = c;
}

// The expected outcome of one fit with validation. output_bias fixes each epoch's validation loss,
// is_best and bad_epochs hold the expected values for each trained epoch, and the number of
// trained epochs is the size of is_best.
struct ValidationCase {
    std::string name;
    bool keep_best;
    bool early_stopping;
    uint64_t patience;
    float min_delta;
    uint64_t epochs;
    std::vector<float> output_bias;  // c of each epoch
    std::vector<bool> is_best;       // of every epoch trained
    // The count of consecutive epochs without improvement, after each epoch.
    std::vector<uint64_t> bad_epochs;
    bool stops_early;
    size_t best_epoch;  // 1-based epoch whose validation loss is the best one kept
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class FitWithValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(FitWithValidation, TracksTheBestLossAndStops) {
    const ValidationCase& c = GetParam();
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.05f, 0.0f, 0.0f);
    TrainerConfig config;
    config.epochs = c.epochs;
    config.batch_size = 2;
    config.keep_best_model = c.keep_best;
    config.early_stopping = c.early_stopping;
    config.early_stopping_patience = c.patience;
    config.early_stopping_min_delta = c.min_delta;
    Trainer trainer(model, sgd, config);

    // One step per epoch; after it the output layer is set to give the epoch's validation loss.
    RecordingCallback calls;
    // The hooks share epoch: each epoch's begin hook sets it, and the step hook uses it to pick
    // that epoch's bias.
    uint64_t epoch = 0;
    std::vector<std::vector<std::vector<float>>> at_epoch_end;
    calls.at_epoch_begin = [&](uint64_t e) { epoch = e; };
    calls.at_step_end = [&](const TrainingMetrics&) {
        set_output(model, c.output_bias[epoch - 1]);
    };
    // Parameters as each epoch ends, for checking what a restore puts back.
    calls.at_epoch_end = [&](const TrainingMetrics&) {
        at_epoch_end.push_back(parameter_values(model));
    };
    trainer.add_callback(calls);
    const TrainingMetrics last =
        trainer.fit(dataset_of(seven_sequences, 2), dataset_of(validation_sequences, 2));

    const size_t trained = c.is_best.size();
    ASSERT_EQ(trainer.history().size(), trained);
    EXPECT_EQ(trainer.current_epoch(), trained);
    for (size_t e = 0; e < trained; ++e) {
        const TrainingMetrics& m = trainer.history().at(e);
        const std::string what = c.name + ", epoch " + std::to_string(e + 1);
        EXPECT_NEAR(m.eval_loss, validation_loss(c.output_bias[e]), 1e-6) << what;
        EXPECT_SAME_BITS(m.eval_perplexity, std::exp(m.eval_loss));
        EXPECT_EQ(m.is_best, c.is_best[e]) << what;
        EXPECT_EQ(m.bad_epochs, c.bad_epochs[e]) << what;
        EXPECT_FALSE(m.early_stopped) << what;
        // One step per epoch, so the step count equals the epoch number.
        EXPECT_EQ(m.global_step, e + 1) << what;
        EXPECT_EQ(calls.epoch_records[e].is_best, c.is_best[e]) << what;
        EXPECT_FALSE(calls.epoch_records[e].early_stopped) << what;
    }
    EXPECT_EQ(last.early_stopped, c.stops_early);
    EXPECT_EQ(trainer.last_metrics().early_stopped, c.stops_early);
    EXPECT_EQ(last.epoch, trained);
    // The best loss kept is the validation loss of best_epoch.
    EXPECT_SAME_BITS(trainer.best_eval_loss(), trainer.history().at(c.best_epoch - 1).eval_loss);
    EXPECT_EQ(trainer.has_best_model(), c.keep_best);
    EXPECT_EQ(calls.events.back(), "train_end");

    // Early stopping with a snapshot puts the best epoch's parameters back.
    const size_t kept = c.stops_early && c.keep_best ? c.best_epoch : trained;
    // With a snapshot and an early stop, the model holds the best epoch's parameters; otherwise it
    // holds those of the last trained epoch.
    expect_same_parameters(model, at_epoch_end[kept - 1], c.name);
    if (c.keep_best) {
        // Overwrites the output layer first so the restore has something to undo. Restoring twice
        // shows the snapshot is kept, not used up.
        set_output(model, 9.0f);
        trainer.restore_best_model();
        trainer.restore_best_model();
        expect_same_parameters(model, at_epoch_end[c.best_epoch - 1], c.name + ", restored");
    }
}

// Early stopping ends training once bad_epochs reaches patience, and an improvement must be
// strictly better by more than min_delta. In StopsAndRestores, epoch 4 brings the count to 2, so
// the fifth bias is never used. In PatienceOne, epoch 2 only equals epoch 1 and stops training. In
// NoEarlyStoppingKeepsTraining, epoch 3's 1.307 beats epoch 2's 1.946 but not epoch 1's 1.165, so
// the count still rises.
INSTANTIATE_TEST_SUITE_P(
    Epochs, FitWithValidation,
    ::testing::Values(
        // Losses 1.946, 1.165, 1.307, 1.457: two improvements, then two bad epochs.
        ValidationCase{"StopsAndRestores",
                       true,
                       true,
                       2,
                       0.0f,
                       10,
                       {0.0f, 1.0f, 0.8f, 0.6f, 2.0f},
                       {true, true, false, false},
                       {0, 0, 1, 2},
                       true,
                       2},
        // Without a snapshot nothing is compared: every epoch is the best, and none stops.
        ValidationCase{"WithoutSnapshotEveryEpochIsBest",
                       false,
                       true,
                       1,
                       0.0f,
                       4,
                       {0.0f, 1.0f, 0.8f, 0.6f},
                       {true, true, true, true},
                       {0, 0, 0, 0},
                       false,
                       4},
        // 1.946 then 1.861: better by less than the minimum delta.
        ValidationCase{"ImprovementBelowMinDelta",
                       true,
                       false,
                       3,
                       0.1f,
                       2,
                       {0.0f, 0.1f},
                       {true, false},
                       {0, 1},
                       false,
                       1},
        ValidationCase{"NoEarlyStoppingKeepsTraining",
                       true,
                       false,
                       1,
                       0.0f,
                       3,
                       {1.0f, 0.0f, 0.8f},
                       {true, false, false},
                       {0, 1, 2},
                       false,
                       1},
        ValidationCase{"PatienceOne",
                       true,
                       true,
                       1,
                       0.0f,
                       5,
                       {0.0f, 0.0f, 1.0f},
                       {true, false},
                       {0, 1},
                       true,
                       1}),
    [](const auto& info) { return info.param.name; });

TEST(TrainerBestModel, SnapshotAndRestore) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    Trainer trainer(model, sgd, TrainerConfig());
    expect_error<std::runtime_error>([&] { trainer.restore_best_model(); },
                                     "Trainer: no best model available");
    const std::vector<std::vector<float>> start = parameter_values(model);
    // A snapshot can be taken by hand, without any validation loss.
    trainer.snapshot_best_model();
    EXPECT_TRUE(trainer.has_best_model());
    EXPECT_EQ(trainer.best_eval_loss(), inf);  // a snapshot does not touch the loss
    trainer.train_epoch(dataset_of(seven_sequences, 3));
    trainer.restore_best_model();
    expect_same_parameters(model, start, "restored");

    // Loading a checkpoint drops the snapshot.
    TempDir dir;
    // Saving and then loading the same file still drops the snapshot.
    trainer.save_checkpoint(dir.file("c"));
    trainer.load_checkpoint(dir.file("c"));
    EXPECT_FALSE(trainer.has_best_model());
    expect_error<std::runtime_error>([&] { trainer.restore_best_model(); },
                                     "Trainer: no best model available");
}

TEST(TrainerBestModel, CheckEarlyStoppingCountsWithoutTouchingTheBest) {
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.early_stopping_patience = 2;
    config.early_stopping_min_delta = 0.25f;
    Trainer off(model, sgd, config);
    // With early stopping off, check_early_stopping returns false even for NaN.
    EXPECT_FALSE(off.check_early_stopping(nan));

    config.early_stopping = true;
    config.keep_best_model = true;
    config.epochs = 1;
    Trainer trainer(model, sgd, config);
    RecordingCallback output;  // the validation loss becomes log 7
    output.at_step_end = [&](const TrainingMetrics&) { set_output(model, 0.0f); };
    trainer.add_callback(output);
    // Without a snapshot a finite loss is always an improvement; a non-finite one never is.
    EXPECT_FALSE(trainer.check_early_stopping(5.0f));
    // Patience is 2: NaN brings the count to 1, and infinity brings it to 2, which reaches
    // patience.
    EXPECT_FALSE(trainer.check_early_stopping(nan));
    EXPECT_TRUE(trainer.check_early_stopping(inf));
    EXPECT_FALSE(trainer.check_early_stopping(5.0f));  // resets the count

    trainer.fit(dataset_of(seven_sequences, 2), dataset_of(validation_sequences, 2));
    const float best = trainer.best_eval_loss();
    ASSERT_TRUE(trainer.has_best_model());
    EXPECT_NEAR(best, std::log(7.0), 1e-6);
    // An improvement must beat the best by more than 0.25. best - 0.5 resets the count, best -
    // 0.25 leaves it at 1, best makes it 2 and stops, best - 0.1 makes it 3, and best - 1.0 resets
    // it again.
    EXPECT_FALSE(trainer.check_early_stopping(best - 0.5f));
    EXPECT_FALSE(trainer.check_early_stopping(best - 0.25f));  // not more than the delta
    EXPECT_TRUE(trainer.check_early_stopping(best));
    EXPECT_TRUE(trainer.check_early_stopping(best - 0.1f));
    EXPECT_FALSE(trainer.check_early_stopping(best - 1.0f));
    // None of these calls moves the best loss, not even the improving ones.
    EXPECT_EQ(trainer.best_eval_loss(), best);
}

// ---- calls into a running trainer

// Everything a refused call could change, as bytes: parameters and gradients, the optimizer's
// state, the counters, the records and the names of the files in `dir`.
std::string state_of(Trainer& t, const TempDir& dir) {
    std::ostringstream out;
    for (const Tensor* p : t.model().parameters()) {
        out.write(static_cast<const char*>(p->data()), static_cast<std::streamsize>(p->nbytes()));
        // A parameter without a gradient contributes only its values.
        if (!p->has_grad()) continue;
        const Tensor& g = p->grad();
        out.write(static_cast<const char*>(g.data()), static_cast<std::streamsize>(g.nbytes()));
    }
    t.optimizer().save_state(out);
    const TrainingMetrics& m = t.last_metrics();
    // The loss and the best loss go in through bits, so NaN and -0.0 compare exactly.
    for (uint64_t v : {t.current_epoch(), t.global_step(), uint64_t{t.history().size()}, m.epoch,
                       m.global_step, m.tokens, uint64_t{bits(m.loss)},
                       uint64_t{bits(t.best_eval_loss())}, uint64_t{t.has_best_model()}}) {
        out << v << ' ';
    }
    for (const std::string& name : names_in(dir.path())) out << name << ' ';
    return out.str();
}

// What the running call runs besides its own work: the interrupt check or the callback's hooks.
std::function<void()> running_probe;
// A plain function with no captures, so it can be given to InterruptScope as a pointer and called
// from hooks that capture nothing.
void run_probe() { running_probe(); }

struct ReentryCase {
    std::string name;
    const char* running;  // the call in progress, as its refusals name it
    bool from_hooks;      // else from the interrupt check
    std::function<void(Trainer&, const CausalLMDataset&, const CausalLMDataset&)> call;
};

void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

class TrainerReentry : public ::testing::TestWithParam<ReentryCase> {};

TEST_P(TrainerReentry, IsRefusedAndChangesNothingAndTheTrainerWorksAfter) {
    const ReentryCase& c = GetParam();
    TempDir dir;
    const CausalLMDataset data = dataset_of(seven_sequences, 4);
    const CausalLMDataset validation = dataset_of(validation_sequences, 2);
    LanguageModel model(V, 6, 4, 2, 8, 1, true);
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    TrainerConfig config;
    config.batch_size = 2;
    config.keep_best_model = true;
    Trainer trainer(model, adam, config);
    trainer.save_checkpoint(dir.file("start"));  // what a load would put back
    // A trainer of another model and optimizer, free to train meanwhile.
    LanguageModel other_model(V, 6, 4, 2, 8, 1, true);
    SGD sgd(0.1f, 0.0f, 0.0f);
    Trainer other(other_model, sgd, TrainerConfig());

    // Every refusal names the method called and the one running, for example "Trainer::fit: not
    // allowed while this trainer's train_epoch is running".
    const std::string refused =
        std::string(": not allowed while this trainer's ") + c.running + " is running";
    const struct {
        std::string message;
        std::function<void()> call;
    } reentries[] = {
        {"Trainer::fit" + refused, [&] { trainer.fit(data); }},
        {"Trainer::fit" + refused, [&] { trainer.fit(data, validation); }},
        {"Trainer::train_epoch" + refused, [&] { trainer.train_epoch(data); }},
        {"Trainer::evaluate" + refused, [&] { trainer.evaluate(data); }},
        {"Trainer::save_checkpoint" + refused, [&] { trainer.save_checkpoint(dir.file("mid")); }},
        {"Trainer::load_checkpoint" + refused, [&] { trainer.load_checkpoint(dir.file("start")); }},
    };
    // armed turns the probe on only during the call under test. inside keeps the other trainer's
    // checks from re-entering the probe. stop makes the probe throw after its work, ending the
    // call by exception.
    bool armed = true;
    bool inside = false;  // the other trainer's calls run the same check
    bool stop = false;
    size_t probes = 0;
    running_probe = [&] {
        // A few probes show it; a trainer that let them through might never end its call.
        if (!armed || inside || probes == 3) return;
        inside = true;
        probes += 1;
        for (const auto& r : reentries) {
            // Each refused call must leave every byte of state unchanged, files included.
            const std::string before = state_of(trainer, dir);
            expect_error<std::runtime_error>(r.call, r.message);
            EXPECT_TRUE(state_of(trainer, dir) == before) << r.message;
        }
        // Meanwhile a second trainer runs every call freely, showing the refusal applies per
        // trainer.
        other.train_epoch(data);
        other.evaluate(data);
        other.save_checkpoint(dir.file("other"));
        other.load_checkpoint(dir.file("other"));
        // Sets other's total one past its current epoch, so fit trains exactly one more epoch.
        other.config().epochs = other.current_epoch() + 1;
        other.fit(data, validation);
        inside = false;
        if (stop) throw std::runtime_error("stopped");
    };
    RecordingCallback hooks;
    if (c.from_hooks) {
        // Every hook runs the probe. In these cases InterruptScope gets nullptr, so only the hooks
        // reach it.
        hooks.at_train_begin = run_probe;
        hooks.at_epoch_begin = [](uint64_t) { run_probe(); };
        hooks.at_step_end = [](const TrainingMetrics&) { run_probe(); };
        hooks.at_epoch_end = [](const TrainingMetrics&) { run_probe(); };
        hooks.at_train_end = run_probe;
        trainer.add_callback(hooks);
    }

    // The call ends by returning, then by the exception of what it ran.
    for (const bool by_exception : {false, true}) {
        SCOPED_TRACE(by_exception ? "by exception" : "by return");
        armed = true;
        stop = by_exception;
        probes = 0;
        // Two more epochs, so fit has several checks and hooks to probe from.
        trainer.config().epochs = trainer.current_epoch() + 2;
        {
            const InterruptScope check(c.from_hooks ? nullptr : &run_probe);
            if (by_exception) {
                expect_error<std::runtime_error>([&] { c.call(trainer, data, validation); },
                                                 "stopped");
            } else {
                c.call(trainer, data, validation);
            }
        }
        // At least one probe must have run inside the call.
        EXPECT_GT(probes, 0u);

        // Disarmed, the trainer must work normally. Four sequences at batch size 2 give two
        // batches, so train_epoch adds 2 steps and evaluate adds none. Loading the checkpoint
        // restores the step count, and fit trains one epoch, adding one record and 2 steps.
        armed = false;
        const uint64_t steps = trainer.global_step();
        trainer.save_checkpoint(dir.file("after"));
        trainer.train_epoch(data);
        trainer.evaluate(data);
        EXPECT_EQ(trainer.global_step(), steps + 2);
        trainer.load_checkpoint(dir.file("after"));
        EXPECT_EQ(trainer.global_step(), steps);
        const size_t records = trainer.history().size();
        trainer.config().epochs = trainer.current_epoch() + 1;
        trainer.fit(data, validation);
        EXPECT_EQ(trainer.history().size(), records + 1);
        EXPECT_EQ(trainer.global_step(), steps + 2);
    }
    running_probe = nullptr;
}

// train_epoch reaches only the step hook, the one hook it calls, while the fit cases probe from
// all five hooks.
INSTANTIATE_TEST_SUITE_P(
    Calls, TrainerReentry,
    ::testing::Values(
        ReentryCase{
            "TrainEpochFromTheStepHook", "train_epoch", true,
            [](Trainer& t, const CausalLMDataset& d, const CausalLMDataset&) { t.train_epoch(d); }},
        ReentryCase{
            "TrainEpochFromTheInterruptCheck", "train_epoch", false,
            [](Trainer& t, const CausalLMDataset& d, const CausalLMDataset&) { t.train_epoch(d); }},
        ReentryCase{
            "EvaluateFromTheInterruptCheck", "evaluate", false,
            [](Trainer& t, const CausalLMDataset& d, const CausalLMDataset&) { t.evaluate(d); }},
        ReentryCase{"FitFromEveryHook", "fit", true,
                    [](Trainer& t, const CausalLMDataset& d, const CausalLMDataset&) { t.fit(d); }},
        ReentryCase{"FitFromTheInterruptCheck", "fit", false,
                    [](Trainer& t, const CausalLMDataset& d, const CausalLMDataset&) { t.fit(d); }},
        ReentryCase{
            "FitWithValidationFromEveryHook", "fit", true,
            [](Trainer& t, const CausalLMDataset& d, const CausalLMDataset& v) { t.fit(d, v); }},
        ReentryCase{
            "FitWithValidationFromTheInterruptCheck", "fit", false,
            [](Trainer& t, const CausalLMDataset& d, const CausalLMDataset& v) { t.fit(d, v); }}),
    [](const auto& info) { return info.param.name; });

// A copy made inside a running call would keep the running mark and refuse every call.
static_assert(!std::is_copy_constructible_v<Trainer> && !std::is_copy_assignable_v<Trainer> &&
              !std::is_move_constructible_v<Trainer> && !std::is_move_assignable_v<Trainer>);

}  // namespace
}  // namespace dakro
