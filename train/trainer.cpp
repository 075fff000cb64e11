/*
 * Trains and evaluates a language model on causal-LM datasets. Each batch goes through the model
 * and a cross-entropy loss, and gradients accumulate over a window of micro-batches. At the end of
 * a window they are norm-checked and optionally clipped, then the optimizer steps. fit repeats
 * epochs up to the configured count, optionally validating after each one to track the best loss,
 * count bad epochs, snapshot or restore the best weights and stop early. A RunningCall guard marks
 * the active public call so reentrant calls from callbacks are refused. The epoch, step and
 * best-loss counters persist across calls and through checkpoints.
 */
#include "train/trainer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/files/interrupt.h"
#include "nn/cross_entropy_loss.h"
#include "train/checkpoint_engine.h"
#include "train/float_validity.h"

namespace dakro {

namespace {

const char* const gradients_not_float32 = "Trainer: gradients must be Float32";
const char* const best_model_not_float32 = "Trainer: best model supports Float32 parameters only";

// The value of a batch loss, which must be one finite element.
float checked_loss_value(const Tensor& loss) {
    if (loss.numel() != 1) throw std::runtime_error("Trainer: loss must be scalar");
    const float value = loss.data_as<float>()[0];
    // A non-finite batch loss throws before backward runs, so it adds nothing to the gradients.
    if (!std::isfinite(value)) throw std::runtime_error("Trainer: loss is not finite");
    return value;
}

// The gradient of a parameter that has one, refused unless Float32; null otherwise.
Tensor* float32_gradient(Tensor* p) {
    // Both the norm and clipping skip null entries and parameters that have no gradient.
    if (p == nullptr || !p->has_grad()) return nullptr;
    Tensor& g = p->grad();
    if (g.dtype() != DType::Float32) throw std::runtime_error(gradients_not_float32);
    return &g;
}

// The rank-0 seed 1 / d of one micro-batch's backward pass.
Tensor seed_of(uint64_t d) {
    Tensor seed = Tensor::ones(Shape(), DType::Float32, Device::cpu());
    // With d = 4 the seed is 0.25, so each of four micro-batches backpropagates a quarter of its
    // mean loss, and the summed gradient is the window's mean.
    seed.data_as<float>()[0] = 1.0f / static_cast<float>(d);
    return seed;
}

}  // namespace

float perplexity(float loss) {
    // A loss of 0 gives 1, and a loss of 2 gives about 7.39. A loss above 88 reports infinity
    // instead of calling exp.
    if (!std::isfinite(loss)) return 0.0f;
    if (loss > 88.0f) return std::numeric_limits<float>::infinity();
    return std::exp(loss);
}

Trainer::Trainer(LanguageModel& model, Optimizer& optimizer, const TrainerConfig& config)
    : model_(model),
      optimizer_(optimizer),
      config_(config),
      best_eval_loss_(std::numeric_limits<float>::infinity()) {
    // The settings are checked in this order, and each refusal is a std::invalid_argument.
    if (config_.epochs == 0) {
        throw std::invalid_argument("Trainer: epochs must be greater than zero");
    }
    if (config_.batch_size == 0) {
        throw std::invalid_argument("Trainer: batch_size must be greater than zero");
    }
    if (config_.gradient_accumulation_steps == 0) {
        throw std::invalid_argument(
            "Trainer: gradient_accumulation_steps must be greater than zero");
    }
    if (!is_finite_non_negative(config_.max_grad_norm)) {
        throw std::invalid_argument("Trainer: max_grad_norm must be finite and >= 0");
    }
    if (!is_finite_non_negative(config_.early_stopping_min_delta)) {
        throw std::invalid_argument("Trainer: invalid early_stopping_min_delta");
    }
    if (config_.early_stopping && config_.early_stopping_patience == 0) {
        throw std::invalid_argument("Trainer: early_stopping_patience must be > 0");
    }
    // A registration that fails part way is taken back, so a trainer that was never made leaves
    // the optimizer as it was. Registering only appends, and state comes with steps and loads.
    std::vector<Tensor*>& registered = optimizer_.parameters();
    const size_t before = registered.size();
    try {
        optimizer_.add_parameters(model_.parameters());
    } catch (...) {
        registered.resize(before);
        throw;
    }
}

class Trainer::RunningCall {
  public:
    // The guard refuses first, then marks the trainer busy. Its destructor clears the mark on both
    // return and throw, so a callback that calls train_epoch, evaluate, fit or a checkpoint method
    // during a call gets an exception.
    RunningCall(Trainer& trainer, const char* name) : trainer_(trainer) {
        trainer.refuse_while_running(name);
        trainer.running_ = name;
    }
    ~RunningCall() { trainer_.running_ = nullptr; }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

  private:
    Trainer& trainer_;
};

void Trainer::refuse_while_running(const char* called) const {
    if (running_ == nullptr) return;
    // For example: "Trainer::evaluate: not allowed while this trainer's fit is running".
    throw std::runtime_error(std::string("Trainer::") + called +
                             ": not allowed while this trainer's " + running_ + " is running");
}

template <typename Hook>
void Trainer::for_each_callback(Hook&& hook) {
    for (TrainerCallback* c : callbacks_) {
        // Callbacks run in registration order, and null entries are skipped.
        if (c != nullptr) hook(*c);
    }
}

float Trainer::calculate_gradient_norm() const {
    double sum = 0.0;
    for (Tensor* p : model_.parameters()) {
        const Tensor* g = float32_gradient(p);
        if (g == nullptr) continue;
        const float* values = g->data_as<float>();
        for (size_t i = 0; i < g->numel(); ++i) {
            // Any NaN or infinite element anywhere ends the sum at once. run_epoch then turns that
            // infinity into an error.
            if (!std::isfinite(values[i])) return std::numeric_limits<float>::infinity();
            const double x = values[i];
            // The squares are accumulated in double with fma, so each square and add is rounded
            // only once.
            sum = std::fma(x, x, sum);
        }
    }
    // Rounded to float as IEEE rounding does, with the overflow to infinity spelled out: a
    // conversion of a double beyond the float range is undefined in C++.
    const double norm = std::sqrt(sum);
    // This constant is the midpoint between the largest float and 2^128. Round-to-nearest-even
    // sends that midpoint and anything above it to infinity.
    if (norm >= 0x1.ffffffp+127) return std::numeric_limits<float>::infinity();
    return static_cast<float>(norm);
}

void Trainer::clip_gradients(float max_norm, float total_norm) {
    // Clipping happens only when max_norm is above 0 and total_norm is finite and larger. With max
    // 1 and total 4, every gradient element is multiplied by 0.25, giving a norm of 1 up to
    // rounding.
    if (!(max_norm > 0.0f) || !std::isfinite(total_norm) || !(total_norm > max_norm)) return;
    const float scale = max_norm / total_norm;
    for (Tensor* p : model_.parameters()) {
        Tensor* g = float32_gradient(p);
        if (g == nullptr) continue;
        float* values = g->data_as<float>();
        for (size_t i = 0; i < g->numel(); ++i) values[i] = scale * values[i];
    }
}

TrainingMetrics Trainer::start_record() const {
    TrainingMetrics r;
    r.epoch = current_epoch_;
    // The learning rate is read when the record starts, before any step in this call.
    r.learning_rate = optimizer_.learning_rate();
    return r;
}

size_t Trainer::batch_count(const CausalLMDataset& dataset, const char* zero_batches) const {
    const size_t count = dataset.num_batches(config_.batch_size, config_.drop_last);
    if (count == 0) throw std::runtime_error(zero_batches);
    return count;
}

Tensor Trainer::batch_loss(const CausalLMDataset& dataset, size_t i,
                           const CrossEntropyLoss& loss_fn, TrainingMetrics& r, double& weighted) {
    const CausalLMBatch batch = dataset.batch(i, config_.batch_size, config_.drop_last);
    Tensor loss = loss_fn.forward(model_.forward(batch.input), batch.targets);
    const float v = checked_loss_value(loss);
    r.tokens += batch.valid_tokens;
    r.batches += 1;
    // Each batch loss is weighted by its valid tokens. Losses of 2 over 10 tokens and 4 over 30
    // tokens give (20 + 120) / 40 = 3.5 in finish_record.
    weighted = std::fma(static_cast<double>(v), static_cast<double>(batch.valid_tokens), weighted);
    return loss;
}

void Trainer::finish_record(TrainingMetrics& r, double weighted) const {
    // The token-weighted mean of the batch losses; it stays 0 without tokens.
    if (r.tokens > 0) r.loss = static_cast<float>(weighted / static_cast<double>(r.tokens));
    r.perplexity = perplexity(r.loss);
    r.global_step = global_step_;
    r.loss_finite = std::isfinite(r.loss);
}

TrainingMetrics Trainer::train_epoch(const CausalLMDataset& dataset) {
    const RunningCall running(*this, "train_epoch");
    return run_epoch(dataset);
}

TrainingMetrics Trainer::run_epoch(const CausalLMDataset& dataset) {
    if (dataset.empty()) throw std::invalid_argument("Trainer::train_epoch: dataset is empty");
    const auto start = std::chrono::steady_clock::now();
    // Clears gradients left over from earlier calls, so the first window accumulates from zero.
    optimizer_.zero_grad();
    TrainingMetrics r = start_record();
    const size_t count = batch_count(dataset, "Trainer::train_epoch: zero batches");
    const CrossEntropyLoss loss_fn(config_.ignore_index, true);
    const uint64_t window = config_.gradient_accumulation_steps;

    uint64_t k = 0;  // micro-batches in the open accumulation window
    double weighted = 0.0;
    for (size_t i = 0; i < count; ++i) {
        check_interrupt();
        Tensor loss = batch_loss(dataset, i, loss_fn, r, weighted);
        k += 1;
        // A short last window seeds its closing micro-batch with 1 / k, the others with 1 / a.
        const bool closes = k >= window || i + 1 == count;
        // With window 4 and 10 batches, the windows close after batches 4, 8 and 10, giving three
        // optimizer steps.
        loss.backward(seed_of(closes ? k : window));
        if (!closes) continue;

        const float n = calculate_gradient_norm();
        r.gradient_norm = n;
        if (!std::isfinite(n)) {
            // Gradients are zeroed before throwing, so the optimizer never steps on them and a
            // later call does not start from them.
            optimizer_.zero_grad();
            throw std::runtime_error("Trainer: gradient contains NaN or Inf");
        }
        // A max_grad_norm of 0 disables clipping. gradient_norm keeps the last window's pre-clip
        // norm, and gradient_clipped stays true once any window in the epoch has clipped.
        if (config_.max_grad_norm > 0.0f && n > config_.max_grad_norm) {
            clip_gradients(config_.max_grad_norm, n);
            r.gradient_clipped = true;
            r.clipped_gradient_norm = config_.max_grad_norm;
        } else {
            r.clipped_gradient_norm = n;
        }
        // The order is step, count, zero the gradients, then the callback. A hook therefore sees
        // the new global_step and cleared gradients.
        optimizer_.step();
        global_step_ += 1;
        r.optimizer_steps += 1;
        optimizer_.zero_grad();
        // This is a copy of the record so far. Its loss and perplexity are set only later, by
        // finish_record.
        TrainingMetrics step_record = r;
        step_record.global_step = global_step_;
        for_each_callback([&](TrainerCallback& c) { c.on_step_end(step_record); });
        k = 0;
    }

    finish_record(r, weighted);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    r.epoch_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1e9;
    // A zero elapsed time leaves both rates at their defaults.
    if (r.epoch_seconds > 0.0) {
        r.tokens_per_second = static_cast<double>(r.tokens) / r.epoch_seconds;
        r.batches_per_second = static_cast<double>(r.batches) / r.epoch_seconds;
    }
    // last_metrics_ changes only when the whole epoch succeeds.
    last_metrics_ = r;
    return r;
}

TrainingMetrics Trainer::evaluate(const CausalLMDataset& dataset) {
    const RunningCall running(*this, "evaluate");
    return run_evaluation(dataset);
}

TrainingMetrics Trainer::run_evaluation(const CausalLMDataset& dataset) {
    if (dataset.empty()) throw std::invalid_argument("Trainer::evaluate: dataset is empty");
    TrainingMetrics r = start_record();
    const size_t count = batch_count(dataset, "Trainer::evaluate: zero batches");
    const CrossEntropyLoss loss_fn(config_.ignore_index, true);
    double weighted = 0.0;
    // The autograd nodes the forward passes build are dropped with each loss.
    for (size_t i = 0; i < count; ++i) {
        check_interrupt();
        // The loss is discarded without backward, so evaluation leaves the gradients unchanged.
        batch_loss(dataset, i, loss_fn, r, weighted);
    }
    finish_record(r, weighted);
    last_metrics_ = r;
    return r;
}

TrainingMetrics Trainer::refreshed_last_metrics() {
    // This path runs when fit is called with every epoch already done. It refreshes the counters
    // and fires on_train_end without training, after on_train_begin has already fired.
    last_metrics_.epoch = current_epoch_;
    last_metrics_.global_step = global_step_;
    last_metrics_.learning_rate = optimizer_.learning_rate();
    for_each_callback([](TrainerCallback& c) { c.on_train_end(); });
    return last_metrics_;
}

TrainingMetrics Trainer::fit(const CausalLMDataset& train) {
    const RunningCall running(*this, "fit");
    if (train.empty()) throw std::invalid_argument("Trainer::fit: dataset is empty");
    for_each_callback([](TrainerCallback& c) { c.on_train_begin(); });
    // After loading a checkpoint at epoch 5 with epochs 5, fit returns here at once.
    if (current_epoch_ >= config_.epochs) return refreshed_last_metrics();

    TrainingMetrics m;
    bool first = true;
    float previous_loss = 0.0f;
    do {
        // The epoch is counted before it runs, so an exception from run_epoch leaves it counted.
        current_epoch_ += 1;
        for_each_callback([&](TrainerCallback& c) { c.on_epoch_begin(current_epoch_); });
        m = run_epoch(train);
        // loss_reduction compares epochs within this call only. Losses of 3.0 then 2.5 give 0.5 on
        // the second epoch.
        if (!first) m.loss_reduction = previous_loss - m.loss;
        first = false;
        previous_loss = m.loss;
        history_.add(m);
        for_each_callback([&](TrainerCallback& c) { c.on_epoch_end(m); });
    } while (current_epoch_ < config_.epochs);

    for_each_callback([](TrainerCallback& c) { c.on_train_end(); });
    // This replaces the record run_epoch stored with the one that carries loss_reduction.
    last_metrics_ = m;
    return m;
}

TrainingMetrics Trainer::fit(const CausalLMDataset& train, const CausalLMDataset& validation) {
    const RunningCall running(*this, "fit");
    if (train.empty()) throw std::invalid_argument("Trainer::fit: dataset is empty");
    if (validation.empty()) {
        throw std::invalid_argument("Trainer::fit: validation dataset is empty");
    }
    for_each_callback([](TrainerCallback& c) { c.on_train_begin(); });
    if (current_epoch_ >= config_.epochs) return refreshed_last_metrics();

    bool first = true;
    float previous_loss = 0.0f;
    while (true) {
        current_epoch_ += 1;
        for_each_callback([&](TrainerCallback& c) { c.on_epoch_begin(current_epoch_); });
        TrainingMetrics m = run_epoch(train);
        if (!first) m.loss_reduction = previous_loss - m.loss;
        first = false;
        previous_loss = m.loss;

        // run_evaluation overwrites last_metrics_ with the evaluation record, which is replaced
        // below.
        const TrainingMetrics e = run_evaluation(validation);
        m.eval_loss = e.loss;
        m.eval_perplexity = e.perplexity;
        m.global_step = global_step_;
        m.learning_rate = optimizer_.learning_rate();

        // Losses are compared only while a snapshot exists, which keep_best_model alone makes:
        // without it every epoch counts as the best one.
        const bool improved =
            !has_best_model_ || best_eval_loss_ - e.loss > config_.early_stopping_min_delta;
        if (improved) {
            best_eval_loss_ = e.loss;
            m.is_best = true;
            bad_epochs_ = 0;
            // has_best_model_ becomes true only through this snapshot.
            if (config_.keep_best_model) snapshot_best_model();
        } else {
            m.is_best = false;
            bad_epochs_ += 1;
        }
        m.bad_epochs = bad_epochs_;
        history_.add(m);
        for_each_callback([&](TrainerCallback& c) { c.on_epoch_end(m); });

        // With patience 3, training stops after the third consecutive epoch without improvement.
        if (config_.early_stopping && bad_epochs_ >= config_.early_stopping_patience) {
            // Only the returned record says so; the history and the hook saw false.
            m.early_stopped = true;
            last_metrics_ = m;
            // Copies the snapshot back into the model's tensors in place.
            if (config_.keep_best_model && has_best_model_) restore_best_model();
            break;
        }
        last_metrics_ = m;
        // fit ends normally once current_epoch_ reaches the configured number of epochs.
        if (current_epoch_ >= config_.epochs) break;
    }

    for_each_callback([](TrainerCallback& c) { c.on_train_end(); });
    return last_metrics_;
}

void Trainer::snapshot_best_model() {
    // One vector per model parameter in order, empty for a null entry, so restore can match them
    // by position.
    best_parameters_.clear();
    for (Tensor* p : model_.parameters()) {
        if (p == nullptr) {
            best_parameters_.emplace_back();
            continue;
        }
        if (p->dtype() != DType::Float32) throw std::runtime_error(best_model_not_float32);
        const float* values = p->data_as<float>();
        best_parameters_.emplace_back(values, values + p->numel());
    }
    has_best_model_ = true;
}

void Trainer::restore_best_model() {
    if (!has_best_model_) throw std::runtime_error("Trainer: no best model available");
    const std::vector<Tensor*> parameters = model_.parameters();
    // Both the parameter count and each parameter's element count must equal the snapshot's.
    // Values are then copied element by element into the existing storage.
    if (best_parameters_.size() != parameters.size()) {
        throw std::runtime_error("Trainer: best model parameter count mismatch");
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
        Tensor* p = parameters[i];
        if (p == nullptr) continue;
        if (p->dtype() != DType::Float32) throw std::runtime_error(best_model_not_float32);
        const std::vector<float>& stored = best_parameters_[i];
        if (p->numel() != stored.size()) {
            throw std::runtime_error("Trainer: best model parameter shape mismatch");
        }
        float* values = p->data_as<float>();
        for (size_t j = 0; j < stored.size(); ++j) values[j] = stored[j];
    }
}

bool Trainer::check_early_stopping(float loss) {
    if (!config_.early_stopping) return false;
    if (std::isfinite(loss) &&
        (!has_best_model_ || best_eval_loss_ - loss > config_.early_stopping_min_delta)) {
        bad_epochs_ = 0;
        return false;
    }
    bad_epochs_ += 1;
    return bad_epochs_ >= config_.early_stopping_patience;
}

void Trainer::save_checkpoint(const std::string& path) const {
    refuse_while_running("save_checkpoint");
    // The braces fill CheckpointMetadata's fields in declaration order.
    CheckpointEngine::save(
        path, model_, optimizer_,
        {current_epoch_, global_step_, best_eval_loss_, bad_epochs_, has_best_model_});
}

void Trainer::load_checkpoint(const std::string& path) {
    refuse_while_running("load_checkpoint");
    // If load throws, none of the trainer's counters change, because they are assigned only after
    // it returns.
    const CheckpointMetadata stored = CheckpointEngine::load(path, model_, optimizer_);
    current_epoch_ = stored.epoch;
    global_step_ = stored.global_step;
    best_eval_loss_ = stored.best_eval_loss;
    bad_epochs_ = stored.bad_epochs;
    // Snapshots are not stored, so the stored flag is not used.
    has_best_model_ = false;
    best_parameters_.clear();
    // Refreshing these fields lets a fit that returns at once report the loaded epoch and step.
    last_metrics_.epoch = current_epoch_;
    last_metrics_.global_step = global_step_;
    last_metrics_.learning_rate = optimizer_.learning_rate();
}

}  // namespace dakro
