#pragma once

#include <cstddef>
#include <vector>

#include "core/tensor.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/positional_encoding.h"
#include "nn/transformer_decoder.h"

namespace dakro {

// The decoder-only model: token embedding, the fixed positional table added, the decoder stack,
// then a linear projection to vocabulary logits (no final layer norm, no weight tying).
class LanguageModel {
  public:
    LanguageModel(size_t vocab_size, size_t max_seq_len, size_t embed_dim, size_t num_heads,
                  size_t hidden_dim, size_t num_layers, bool has_bias);

    // Int32 or Int64 ids [seq] or [batch, seq] to logits [seq, V] or [batch, seq, V].
    Tensor forward(const Tensor& tokens) const;
    // The live parameter tensors in the one order that optimizers, the trainer and the files
    // walk: embedding weight, every layer's parameters, lm_head weight, lm_head bias (with
    // has_bias). The pointers stay valid while the model is neither moved nor destroyed.
    std::vector<Tensor*> parameters();

    const Embedding& embedding() const { return embedding_; }
    Embedding& embedding() { return embedding_; }
    const PositionalEncoding& positional_encoding() const { return positional_encoding_; }
    PositionalEncoding& positional_encoding() { return positional_encoding_; }
    const TransformerDecoder& decoder() const { return decoder_; }
    TransformerDecoder& decoder() { return decoder_; }
    const Linear& lm_head() const { return lm_head_; }
    Linear& lm_head() { return lm_head_; }

    size_t vocab_size() const { return vocab_size_; }
    size_t max_seq_len() const { return max_seq_len_; }
    size_t embed_dim() const { return embed_dim_; }
    size_t num_heads() const { return num_heads_; }
    size_t hidden_dim() const { return hidden_dim_; }
    size_t num_layers() const { return num_layers_; }
    bool has_bias() const { return has_bias_; }

  private:
    size_t vocab_size_;
    size_t max_seq_len_;
    size_t embed_dim_;
    size_t num_heads_;
    size_t hidden_dim_;
    size_t num_layers_;
    bool has_bias_;
    Embedding embedding_;
    PositionalEncoding positional_encoding_;
    TransformerDecoder decoder_;
    Linear lm_head_;
};

}  // namespace dakro
