#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/feed_forward.h"
#include "nn/layer_norm.h"
#include "nn/multi_head_attention.h"

namespace dakro {

// One post-norm block: causal self-attention, residual add, layer norm, then the feed-forward
// block, residual add, layer norm. Records no node of its own.
class TransformerDecoderLayer {
  public:
    TransformerDecoderLayer(size_t embed_dim, size_t num_heads, size_t hidden_dim, bool has_bias);

    // x is [T, E] or [B, T, E]; the result has x's shape.
    Tensor forward(const Tensor& x) const;
    // Attention weights, attention biases (with has_bias), feed-forward weights, feed-forward
    // biases (with has_bias), norm1 weight and bias, norm2 weight and bias: 10 or 16 entries.
    std::vector<Tensor*> parameters();

    const MultiHeadAttention& self_attention() const { return self_attention_; }
    MultiHeadAttention& self_attention() { return self_attention_; }
    const FeedForward& feed_forward() const { return feed_forward_; }
    FeedForward& feed_forward() { return feed_forward_; }
    const LayerNorm& norm1() const { return norm1_; }
    LayerNorm& norm1() { return norm1_; }
    const LayerNorm& norm2() const { return norm2_; }
    LayerNorm& norm2() { return norm2_; }

    size_t embed_dim() const { return embed_dim_; }
    size_t num_heads() const { return num_heads_; }
    size_t hidden_dim() const { return hidden_dim_; }
    bool has_bias() const { return has_bias_; }
    bool is_causal() const { return self_attention_.is_causal(); }

  private:
    size_t embed_dim_;
    size_t num_heads_;
    size_t hidden_dim_;
    bool has_bias_;
    MultiHeadAttention self_attention_;
    FeedForward feed_forward_;
    LayerNorm norm1_;
    LayerNorm norm2_;
};

// The input checks of the layer's forward passes, in order: rank, element type, device, width,
// sequence length; messages begin with `name`. Returns the sequence length.
size_t decoder_layer_validate_input(const Tensor& x, size_t embed_dim, const std::string& name);

}  // namespace dakro
