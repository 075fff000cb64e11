#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace dakro {

// The position-wise block: affine E -> H, exact GELU, affine H -> E, on rows of a
// [seq, E] or [batch, seq, E] tensor. Affine sums and GELU are carried in double precision.
class FeedForward {
  public:
    FeedForward(size_t embed_dim, size_t hidden_dim, bool has_bias);

    // Draws both weights from one fixed-seed generator (input weight first) and zeroes the biases.
    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& input_weight() const { return input_weight_; }
    Tensor& input_weight() { return input_weight_; }
    const Tensor& input_bias() const { return input_bias_; }
    Tensor& input_bias() { return input_bias_; }
    const Tensor& output_weight() const { return output_weight_; }
    Tensor& output_weight() { return output_weight_; }
    const Tensor& output_bias() const { return output_bias_; }
    Tensor& output_bias() { return output_bias_; }
    size_t embed_dim() const { return embed_dim_; }
    size_t hidden_dim() const { return hidden_dim_; }
    bool has_bias() const { return has_bias_; }

  private:
    size_t embed_dim_;
    size_t hidden_dim_;
    bool has_bias_;
    Tensor input_weight_;   // [E, H]
    Tensor input_bias_;     // [H], or the absent tensor without has_bias
    Tensor output_weight_;  // [H, E]
    Tensor output_bias_;    // [E], or the absent tensor without has_bias
};

}  // namespace dakro
