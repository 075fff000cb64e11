#pragma once

#include <cstdint>

namespace dakro {

// The training settings. The record checks nothing; a Trainer validates its own copy.
struct TrainerConfig {
    uint64_t epochs = 1;  // total over all fit calls of a trainer
    uint64_t batch_size = 1;
    uint64_t gradient_accumulation_steps = 1;  // micro-batches per optimizer step
    bool drop_last = false;
    uint64_t log_every = 1;            // kept and exposed, never read
    int64_t ignore_index = -100;       // the target id the loss skips
    float max_grad_norm = 0.0f;        // 0: no clipping
    bool evaluate_each_epoch = false;  // kept and exposed, never read
    bool early_stopping = false;
    uint64_t early_stopping_patience = 3;
    float early_stopping_min_delta = 0.0f;
    bool keep_best_model = false;
};

}  // namespace dakro
