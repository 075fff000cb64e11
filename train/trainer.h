#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/cross_entropy_loss.h"
#include "nn/language_model.h"
#include "train/causal_lm_dataset.h"
#include "train/optimizer.h"
#include "train/trainer_callback.h"
#include "train/trainer_config.h"
#include "train/training_history.h"
#include "train/training_metrics.h"

namespace dakro {

// Next-token training of a LanguageModel with an Optimizer over CausalLMDatasets: epochs of
// forward, mean cross-entropy and backward passes, with an optimizer step at the end of every
// gradient-accumulation window; evaluation, the best validation loss, a copy of the best
// parameters and early stopping. The model, the optimizer and the callbacks are not owned and
// must outlive the trainer.
//
// While one of train_epoch, evaluate and fit runs, those three, save_checkpoint and
// load_checkpoint of the same trainer throw std::runtime_error and change nothing: a callback, or
// an interrupt check that runs other code (a Python signal handler), would otherwise save or
// replace the state of an epoch half done. The calls of other trainers are not affected.
class Trainer {
  public:
    // Copies and checks the config (std::invalid_argument), then registers every model parameter
    // with the optimizer; when that fails part way, none of them stays registered.
    Trainer(LanguageModel& model, Optimizer& optimizer, const TrainerConfig& config);
    // Neither copied nor moved: a copy made while a call runs would carry the running mark, and
    // refuse every call for ever.
    Trainer(const Trainer&) = delete;
    Trainer& operator=(const Trainer&) = delete;

    // One pass over the dataset with optimizer steps; the record is also kept as last_metrics.
    TrainingMetrics train_epoch(const CausalLMDataset& dataset);
    // One pass without backward passes or steps; the record is also kept as last_metrics.
    TrainingMetrics evaluate(const CausalLMDataset& dataset);
    // Trains the epochs still missing up to config().epochs; with a validation set, evaluates it
    // after every epoch, tracks the best loss and stops early.
    TrainingMetrics fit(const CausalLMDataset& train);
    TrainingMetrics fit(const CausalLMDataset& train, const CausalLMDataset& validation);

    // No duplicate check: a callback added twice is called twice.
    void add_callback(TrainerCallback& callback) { callbacks_.push_back(&callback); }
    void clear_callbacks() { callbacks_.clear(); }

    const TrainingHistory& history() const { return history_; }
    TrainingHistory& history() { return history_; }
    bool has_best_model() const { return has_best_model_; }
    float best_eval_loss() const { return best_eval_loss_; }
    uint64_t current_epoch() const { return current_epoch_; }
    uint64_t global_step() const { return global_step_; }
    const TrainingMetrics& last_metrics() const { return last_metrics_; }
    LanguageModel& model() { return model_; }
    Optimizer& optimizer() { return optimizer_; }
    const TrainerConfig& config() const { return config_; }
    // Settings changed through this reference are used by later calls without being checked.
    TrainerConfig& config() { return config_; }

    // The norm of every gradient of the model's parameters, summed in double in parameter and
    // storage order; +infinity as soon as an element is NaN or infinite.
    float calculate_gradient_norm() const;
    // Scales every gradient by max_norm / total_norm when total_norm is finite and above
    // max_norm > 0; otherwise does nothing.
    void clip_gradients(float max_norm, float total_norm);
    void snapshot_best_model();
    // Puts the snapshot back in place; it stays, so a restore can be repeated.
    void restore_best_model();
    // Counts a bad epoch unless `loss` improves on the best one; true once the patience is used
    // up. Always false with early stopping off. fit does not call it.
    bool check_early_stopping(float loss);

    void save_checkpoint(const std::string& path) const;
    // Restores the model, the optimizer and the counters; drops any best-model snapshot.
    void load_checkpoint(const std::string& path);

  private:
    // Names the running call from construction to destruction, however the call ends.
    class RunningCall;
    // Throws when a call runs, naming `called` and the running one.
    void refuse_while_running(const char* called) const;
    // The bodies of train_epoch and evaluate, which fit runs inside its own RunningCall.
    TrainingMetrics run_epoch(const CausalLMDataset& dataset);
    TrainingMetrics run_evaluation(const CausalLMDataset& dataset);

    // The parts of an epoch and an evaluation: the record a pass starts from; the number of
    // batches, refused with `zero_batches` when there is none; batch i through the model and the
    // loss, counted in r and in the weighted loss sum; the loss, perplexity and step of the end.
    TrainingMetrics start_record() const;
    size_t batch_count(const CausalLMDataset& dataset, const char* zero_batches) const;
    Tensor batch_loss(const CausalLMDataset& dataset, size_t i, const CrossEntropyLoss& loss_fn,
                      TrainingMetrics& r, double& weighted);
    void finish_record(TrainingMetrics& r, double weighted) const;
    template <typename Hook>
    void for_each_callback(Hook&& hook);
    // The nothing-left-to-train answer of fit: last_metrics refreshed and copied.
    TrainingMetrics refreshed_last_metrics();

    LanguageModel& model_;
    Optimizer& optimizer_;
    TrainerConfig config_;
    uint64_t current_epoch_ = 0;
    uint64_t global_step_ = 0;
    TrainingMetrics last_metrics_;
    TrainingHistory history_;
    std::vector<TrainerCallback*> callbacks_;
    bool has_best_model_ = false;
    float best_eval_loss_;
    uint64_t bad_epochs_ = 0;
    std::vector<std::vector<float>> best_parameters_;
    const char* running_ = nullptr;  // the public name of the call in progress
};

// exp(loss) in single precision: 0 for a non-finite loss, +infinity above 88 (expf overflows
// near 88.72).
float perplexity(float loss);

}  // namespace dakro
