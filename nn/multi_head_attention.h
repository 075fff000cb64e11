#pragma once

#include <cstddef>

#include "core/tensor.h"
#include "nn/kv_cache.h"

namespace dakro {

// Attention takes its queries this many at a time, so that its scratch holds one block's rows of
// scores, 12 bytes per row and key: linear in the sequence length. A multiple of the kernels'
// register blocks (6 rows for the scores, 4 for the softmax and the weighted sums), so that only a
// sequence's last block runs part of one, and long enough that the lengths models are usually
// trained at run as one block, with no key packed twice.
inline constexpr size_t mha_query_block = 192;

// Scaled dot-product self-attention over H heads of E / H columns, with four square projections
// stored input-major ([E, E]: element [i][m] multiplies input feature i into output feature m).
// Projections, scores and softmax are carried in double precision and rounded once.
class MultiHeadAttention {
  public:
    MultiHeadAttention(size_t embed_dim, size_t num_heads, bool has_bias, bool causal);

    // Draws q, k, v and out weights, in that order, from one fixed-seed generator and zeroes the
    // biases.
    void reset_parameters();
    // x is [T, E] or [B, T, E]; the result has x's shape.
    Tensor forward(const Tensor& x) const;
    // Inference only, no autograd node: projects x's new rows, appends their keys and values to
    // the cache, and attends over every cached position; query i of x stands at position
    // cache.sequence_length() + i, as the causal exclusion sees it. x is [T, E] or [B, T, E] of
    // the cache's rank and batch size; the result has x's shape. A failed check changes nothing.
    Tensor forward_cached(const Tensor& x, KVCache& cache) const;

    const Tensor& q_weight() const { return q_weight_; }
    Tensor& q_weight() { return q_weight_; }
    const Tensor& k_weight() const { return k_weight_; }
    Tensor& k_weight() { return k_weight_; }
    const Tensor& v_weight() const { return v_weight_; }
    Tensor& v_weight() { return v_weight_; }
    const Tensor& out_weight() const { return out_weight_; }
    Tensor& out_weight() { return out_weight_; }
    const Tensor& q_bias() const { return q_bias_; }
    Tensor& q_bias() { return q_bias_; }
    const Tensor& k_bias() const { return k_bias_; }
    Tensor& k_bias() { return k_bias_; }
    const Tensor& v_bias() const { return v_bias_; }
    Tensor& v_bias() { return v_bias_; }
    const Tensor& out_bias() const { return out_bias_; }
    Tensor& out_bias() { return out_bias_; }

    size_t embed_dim() const { return embed_dim_; }
    size_t num_heads() const { return num_heads_; }
    size_t head_dim() const { return head_dim_; }
    bool has_bias() const { return has_bias_; }
    bool is_causal() const { return causal_; }
    // Later forward calls only; recorded nodes keep the flag they captured.
    void set_causal(bool causal) { causal_ = causal; }

  private:
    size_t embed_dim_;
    size_t num_heads_;
    size_t head_dim_ = 0;
    bool has_bias_;
    bool causal_;
    Tensor q_weight_, k_weight_, v_weight_, out_weight_;  // [E, E]
    Tensor q_bias_, k_bias_, v_bias_, out_bias_;          // [E], or absent without has_bias
};

}  // namespace dakro
