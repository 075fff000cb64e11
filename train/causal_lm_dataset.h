#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "train/causal_lm_batch.h"

namespace dakro {

// Token sequences of at least two tokens each, cut in storage order into padded next-token
// batches: padding inputs hold pad_token_id, padding targets ignore_index.
class CausalLMDataset {
  public:
    // Throws std::invalid_argument when the two ids are equal.
    CausalLMDataset(int64_t pad_token_id, int64_t ignore_index);

    void add_sequence(const std::vector<int64_t>& tokens);
    void add_sequence_int32(const std::vector<int32_t>& tokens);
    void clear() { sequences_.clear(); }

    size_t size() const { return sequences_.size(); }
    bool empty() const { return sequences_.empty(); }
    // Tokens of the longest sequence; 0 when empty.
    size_t max_sequence_length() const;
    // Batches of batch_size sequences; with drop_last the last, incomplete one is left out.
    size_t num_batches(size_t batch_size, bool drop_last) const;
    // Int64 input and targets of shape [rows, longest length in the batch - 1].
    CausalLMBatch batch(size_t batch_index, size_t batch_size, bool drop_last) const;

    int64_t pad_token_id() const { return pad_token_id_; }
    int64_t ignore_index() const { return ignore_index_; }

  private:
    std::vector<std::vector<int64_t>> sequences_;
    int64_t pad_token_id_;
    int64_t ignore_index_;
};

}  // namespace dakro
