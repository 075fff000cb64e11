#pragma once

#include <cstdint>

#include "core/tensor.h"

namespace dakro {

// Softmax cross-entropy of logits [N, V] against targets [N] (or [B, T, V] against [B, T]), over
// the rows whose target is not ignore_index, averaged over those rows or summed. The forward pass
// is carried in double precision; the gradient of the logits in single precision.
class CrossEntropyLoss {
  public:
    CrossEntropyLoss(int64_t ignore_index, bool reduction_mean)
        : ignore_index_(ignore_index), reduction_mean_(reduction_mean) {}

    // A rank-0 Float32 tensor on the logits' device.
    Tensor forward(const Tensor& logits, const Tensor& targets) const;

    int64_t ignore_index() const { return ignore_index_; }
    bool reduction_mean() const { return reduction_mean_; }

  private:
    int64_t ignore_index_;
    bool reduction_mean_;
};

}  // namespace dakro
