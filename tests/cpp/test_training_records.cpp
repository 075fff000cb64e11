/*
 * Checks the default values of TrainerConfig and TrainingMetrics, and checks how TrainingHistory
 * stores and returns per-epoch metric records. The history test fills one TrainingMetrics object,
 * changes it after each add and reads the records back, which shows that the stored records are
 * independent copies kept in insertion order.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.h"
#include "train/trainer_config.h"
#include "train/training_history.h"
#include "train/training_metrics.h"

namespace dakro {
namespace {

using testing::expect_error;

TEST(TrainerConfig, Defaults) {
    const TrainerConfig c;
    EXPECT_EQ(c.epochs, 1u);
    EXPECT_EQ(c.batch_size, 1u);
    EXPECT_EQ(c.gradient_accumulation_steps, 1u);
    EXPECT_FALSE(c.drop_last);
    EXPECT_EQ(c.log_every, 1u);
    EXPECT_EQ(c.ignore_index, -100);
    EXPECT_EQ(c.max_grad_norm, 0.0f);
    EXPECT_FALSE(c.evaluate_each_epoch);
    EXPECT_FALSE(c.early_stopping);
    EXPECT_EQ(c.early_stopping_patience, 3u);
    EXPECT_EQ(c.early_stopping_min_delta, 0.0f);
    EXPECT_FALSE(c.keep_best_model);
}

// Every numeric field must start at zero, while gradient_finite and loss_finite must start as
// true.
TEST(TrainingMetrics, AllZeroButTheFinitenessFlags) {
    const TrainingMetrics m;
    for (float x : {m.loss, m.eval_loss, m.perplexity, m.eval_perplexity, m.loss_reduction,
                    m.learning_rate, m.gradient_norm, m.clipped_gradient_norm}) {
        EXPECT_EQ(x, 0.0f);
    }
    for (uint64_t n :
         {m.tokens, m.batches, m.optimizer_steps, m.epoch, m.global_step, m.bad_epochs}) {
        EXPECT_EQ(n, 0u);
    }
    for (double s : {m.epoch_seconds, m.tokens_per_second, m.batches_per_second}) {
        EXPECT_EQ(s, 0.0);
    }
    EXPECT_FALSE(m.gradient_clipped || m.is_best || m.early_stopped);
    EXPECT_TRUE(m.gradient_finite && m.loss_finite);
}

TEST(TrainingHistory, StoresCopiesInOrder) {
    TrainingHistory h;
    EXPECT_TRUE(h.empty());
    // at() is bounds-checked even on an empty history, so it raises std::out_of_range instead of
    // reading past the end.
    expect_error<std::out_of_range>([&] { h.at(0); }, "vector");
    TrainingMetrics m;
    for (uint64_t epoch = 1; epoch <= 3; ++epoch) {
        m.epoch = epoch;
        h.add(m);
    }
    // Changing m after the last add must leave the stored epochs at 1 to 3, so add keeps its own
    // copy.
    m.epoch = 99;
    EXPECT_EQ(h.size(), 3u);
    EXPECT_FALSE(h.empty());
    EXPECT_EQ(h.at(0).epoch, 1u);
    EXPECT_EQ(h.at(2).epoch, 3u);
    EXPECT_EQ(h.records().back().epoch, 3u);
    expect_error<std::out_of_range>([&] { h.at(3); }, "vector");
    // SIZE_MAX is the largest possible index, and it must still be rejected.
    expect_error<std::out_of_range>([&] { h.at(SIZE_MAX); }, "vector");
    // clear must reset both size() and the records() container.
    h.clear();
    EXPECT_EQ(h.size(), 0u);
    EXPECT_TRUE(h.records().empty());
}

}  // namespace
}  // namespace dakro
