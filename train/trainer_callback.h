#pragma once

#include <cstdint>

#include "train/training_metrics.h"

namespace dakro {

// Hooks a Trainer calls in registration order. The trainer holds callbacks by non-owning
// pointer; a record passed to a hook is valid only during the call.
class TrainerCallback {
  public:
    virtual ~TrainerCallback() = default;
    virtual void on_train_begin() = 0;
    // epoch counts from 1.
    virtual void on_epoch_begin(uint64_t epoch) = 0;
    virtual void on_step_end(const TrainingMetrics& metrics) = 0;
    virtual void on_epoch_end(const TrainingMetrics& metrics) = 0;
    virtual void on_train_end() = 0;
};

}  // namespace dakro
