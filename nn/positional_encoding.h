#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace dakro {

// A fixed sinusoidal table, built once and never learned; forward adds its first rows.
class PositionalEncoding {
  public:
    PositionalEncoding(size_t max_seq_len, size_t embedding_dim);

    // input [..., T, embedding_dim] plus table rows 0 .. T-1, broadcast over leading dimensions.
    Tensor forward(const Tensor& input) const;

    size_t max_seq_len() const { return max_seq_len_; }
    size_t embedding_dim() const { return embedding_dim_; }
    const Tensor& encoding() const { return encoding_; }

  private:
    size_t max_seq_len_;
    size_t embedding_dim_;
    Tensor encoding_;  // [max_seq_len, embedding_dim]; never requires gradients
};

}  // namespace dakro
