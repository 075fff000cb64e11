#pragma once

#include <cstddef>
#include <vector>

#include "core/tensor.h"
#include "nn/transformer_decoder_layer.h"

namespace dakro {

// A stack of decoder layers applied in order, with no final normalisation.
class TransformerDecoder {
  public:
    TransformerDecoder(size_t embed_dim, size_t num_heads, size_t hidden_dim, size_t num_layers,
                       bool has_bias);

    // x is [T, E] or [B, T, E]; the result has x's shape.
    Tensor forward(const Tensor& x) const;
    // std::out_of_range when i is not a layer index.
    const TransformerDecoderLayer& layer(size_t i) const;
    TransformerDecoderLayer& layer(size_t i);
    // Every layer's parameters() in layer order.
    std::vector<Tensor*> parameters();

    size_t embed_dim() const { return embed_dim_; }
    size_t num_heads() const { return num_heads_; }
    size_t hidden_dim() const { return hidden_dim_; }
    size_t num_layers() const { return num_layers_; }
    bool has_bias() const { return has_bias_; }

  private:
    size_t embed_dim_;
    size_t num_heads_;
    size_t hidden_dim_;
    size_t num_layers_;
    bool has_bias_;
    std::vector<TransformerDecoderLayer> layers_;
};

}  // namespace dakro
