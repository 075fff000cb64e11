/*
 * Runs the decoder-only language model. forward checks the token tensor, then passes it through
 * the embedding, positional encoding, decoder stack and output projection, each stage's result
 * feeding the next. parameters gathers the trainable tensors of the embedding, decoder and output
 * head into one flat list.
 */
#include "nn/language_model.h"

#include <stdexcept>
#include <string>

namespace dakro {

LanguageModel::LanguageModel(size_t vocab_size, size_t max_seq_len, size_t embed_dim,
                             size_t num_heads, size_t hidden_dim, size_t num_layers, bool has_bias)
    : vocab_size_(vocab_size),
      max_seq_len_(max_seq_len),
      embed_dim_(embed_dim),
      num_heads_(num_heads),
      hidden_dim_(hidden_dim),
      num_layers_(num_layers),
      has_bias_(has_bias),
      embedding_(vocab_size, embed_dim),
      positional_encoding_(max_seq_len, embed_dim),
      decoder_(embed_dim, num_heads, hidden_dim, num_layers, has_bias),
      lm_head_(embed_dim, vocab_size, has_bias) {}

Tensor LanguageModel::forward(const Tensor& tokens) const {
    if (tokens.ndim() != 1 && tokens.ndim() != 2) {
        throw std::runtime_error(
            "LanguageModel::forward: input must be 1D [seq] or 2D [batch, seq]");
    }
    if (tokens.dtype() != DType::Int32 && tokens.dtype() != DType::Int64) {
        throw std::runtime_error("LanguageModel::forward: input must use Int32 or Int64 token IDs");
    }
    if (!tokens.device().is_cpu()) {
        throw std::runtime_error("LanguageModel::forward: only CPU device is currently supported");
    }
    // seq is the last dimension, so for [batch, seq] input every row shares one length check.
    const size_t seq = tokens.shape()[tokens.ndim() - 1];
    if (seq == 0) {
        throw std::runtime_error(
            "LanguageModel::forward: sequence length must be greater than zero");
    }
    // A sequence that is too long raises std::out_of_range, unlike the other input errors, so
    // callers can tell it apart; seq equal to max_seq_len passes.
    if (seq > max_seq_len_) {
        throw std::out_of_range("LanguageModel::forward: sequence length " + std::to_string(seq) +
                                " exceeds max_seq_len " + std::to_string(max_seq_len_));
    }
    const Tensor e = embedding_.forward(tokens);
    const Tensor p = positional_encoding_.forward(e);
    const Tensor d = decoder_.forward(p);
    return lm_head_.forward(d);
}

std::vector<Tensor*> LanguageModel::parameters() {
    std::vector<Tensor*> out = {&embedding_.weight()};
    const std::vector<Tensor*> stack = decoder_.parameters();
    out.insert(out.end(), stack.begin(), stack.end());
    out.push_back(&lm_head_.weight());
    // The embedding contributes only its weight here, and the positional encoding contributes
    // nothing.
    if (has_bias_) out.push_back(&lm_head_.bias());
    return out;
}

}  // namespace dakro
