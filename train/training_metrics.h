#pragma once

#include <cstdint>

namespace dakro {

// The record of one optimizer step, epoch or evaluation. Everything starts at zero except the
// two finiteness flags.
struct TrainingMetrics {
    float loss = 0.0f;  // token-weighted mean loss of the epoch
    float eval_loss = 0.0f;
    float perplexity = 0.0f;
    float eval_perplexity = 0.0f;
    float loss_reduction = 0.0f;  // previous epoch's loss minus this one's, within one fit call
    float learning_rate = 0.0f;
    uint64_t tokens = 0;  // valid target tokens seen
    uint64_t batches = 0;
    uint64_t optimizer_steps = 0;  // in this epoch
    uint64_t epoch = 0;
    uint64_t global_step = 0;  // over the trainer's life
    double epoch_seconds = 0.0;
    double tokens_per_second = 0.0;
    double batches_per_second = 0.0;
    float gradient_norm = 0.0f;  // at the last optimizer step
    float clipped_gradient_norm = 0.0f;
    bool gradient_clipped = false;  // at any step of the epoch
    bool gradient_finite = true;
    bool loss_finite = true;
    bool is_best = false;
    bool early_stopped = false;
    uint64_t bad_epochs = 0;  // consecutive validation epochs without improvement
};

}  // namespace dakro
