#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace dakro {

// A learned table of vocab_size rows of embedding_dim values; id t selects row t.
class Embedding {
  public:
    Embedding(size_t vocab_size, size_t embedding_dim);

    // Draws the table from the fixed-seed generator.
    void reset_parameters();
    // Int32 or Int64 ids of any shape of rank >= 1 to Float32 rows: shape tokens + [embedding_dim].
    Tensor forward(const Tensor& tokens) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    size_t vocab_size() const { return vocab_size_; }
    size_t embedding_dim() const { return embedding_dim_; }

  private:
    size_t vocab_size_;
    size_t embedding_dim_;
    Tensor weight_;
};

}  // namespace dakro
