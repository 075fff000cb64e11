#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace dakro {

// Normalises each row (the last dimension) to zero mean and unit variance, then applies a
// per-column scale and shift. Row statistics are carried in double precision.
class LayerNorm {
  public:
    LayerNorm(size_t normalized_shape, float eps);

    // Scale back to 1, shift back to 0.
    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    const Tensor& bias() const { return bias_; }
    Tensor& bias() { return bias_; }
    size_t normalized_shape() const { return normalized_shape_; }
    float eps() const { return eps_; }

  private:
    size_t normalized_shape_;
    float eps_;  // widened to double wherever it is used
    Tensor weight_;
    Tensor bias_;
};

}  // namespace dakro
