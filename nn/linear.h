#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace dakro {

// y = x W + b over the last dimension; W is stored input-major, [in_features, out_features].
class Linear {
  public:
    Linear(size_t in_features, size_t out_features, bool has_bias);

    // Draws the weight from the fixed-seed generator and zeroes the bias.
    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    const Tensor& bias() const { return bias_; }
    Tensor& bias() { return bias_; }
    size_t in_features() const { return in_features_; }
    size_t out_features() const { return out_features_; }
    bool has_bias() const { return has_bias_; }

  private:
    size_t in_features_;
    size_t out_features_;
    bool has_bias_;
    Tensor weight_;
    Tensor bias_;  // the absent tensor without has_bias
};

}  // namespace dakro
