#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace dakro {

// The projected keys and values one attention module has produced so far, [L, E] or [B, L, E],
// so that later calls attend over every earlier position while projecting only their new rows.
// The first append keeps the appended handles (sharing their storage); each later one builds new
// tensors holding the old rows of every batch element followed by its new rows. Rank, batch size
// and width are fixed from the first append until clear().
class KVCache {
  public:
    KVCache() = default;

    // key and value are Float32 CPU tensors of one shape, [T, E] or [B, T, E] with T > 0. A
    // failed append leaves the cache as it was.
    void append(const Tensor& key, const Tensor& value);
    // Back to the empty state; the next append may use any rank, batch size and width.
    void clear();

    bool empty() const { return !initialized_; }
    bool initialized() const { return initialized_; }
    size_t sequence_length() const { return sequence_length_; }
    size_t batch_size() const { return batch_size_; }
    size_t embed_dim() const { return embed_dim_; }
    // std::runtime_error while the cache is empty.
    const Tensor& key() const;
    const Tensor& value() const;

  private:
    Tensor key_;
    Tensor value_;
    bool initialized_ = false;
    size_t batch_size_ = 0;
    size_t sequence_length_ = 0;
    size_t embed_dim_ = 0;
};

}  // namespace dakro
