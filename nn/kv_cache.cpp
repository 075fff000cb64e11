/*
 * Accumulates an attention module's keys and values along the sequence axis. append validates both
 * tensors and stores them as they are on first use; after that it rebuilds key and value through
 * grown, which places each batch element's old rows before its new ones. The accessors hand out
 * the current tensors, and clear returns every field to its default so the next append starts
 * over.
 */
#include "nn/kv_cache.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace dakro {

namespace {

// Shared by both tensors of an append: key and value each pass through it before their shapes are
// compared.
void kv_cache_check_tensor(const Tensor& t, const std::string& name) {
    if (t.dtype() != DType::Float32) {
        throw std::runtime_error("KVCache::append: " + name + " must be Float32");
    }
    if (!t.device().is_cpu())
        throw std::runtime_error("KVCache::append: " + name + " must be on CPU");
    if (t.ndim() != 2 && t.ndim() != 3) {
        throw std::runtime_error("KVCache::append: " + name + " must be 2D or 3D");
    }
}

// [B, L + T, E] (or [L + T, E]): for each batch element its L cached rows, then its T new rows.
Tensor grown(const Tensor& cached, const Tensor& added, size_t B, size_t L, size_t T, size_t E) {
    const Shape shape = added.ndim() == 3 ? Shape({B, L + T, E}) : Shape({L + T, E});
    Tensor out = Tensor::zeros(shape, DType::Float32, added.device());
    const float* old_rows = cached.data_as<float>();
    const float* new_rows = added.data_as<float>();
    float* dst = out.data_as<float>();
    for (size_t b = 0; b < B; ++b) {
        float* dst_b = dst + b * (L + T) * E;
        // Example: B = 2, L = 3, T = 1, E = 4 puts batch 1 at dst + 16, copying its 12 cached
        // floats from old_rows + 12 and its 4 new floats from new_rows + 4 to dst + 28.
        std::copy_n(old_rows + b * L * E, L * E, dst_b);
        std::copy_n(new_rows + b * T * E, T * E, dst_b + L * E);
    }
    return out;
}

}  // namespace

void KVCache::append(const Tensor& key, const Tensor& value) {
    kv_cache_check_tensor(key, "key");
    kv_cache_check_tensor(value, "value");
    if (key.shape() != value.shape()) {
        throw std::runtime_error("KVCache::append: key and value shapes must match");
    }
    const size_t rank = key.ndim();
    const size_t E = key.shape()[rank - 1];
    // T is the second-to-last dimension for either rank; B is 1 for 2D input, so grown treats that
    // input as a single batch element.
    const size_t T = key.shape()[rank - 2];
    if (T == 0)
        throw std::runtime_error("KVCache::append: sequence length must be greater than zero");
    const size_t B = rank == 3 ? key.shape()[0] : 1;

    // The first append adopts the given tensors as the cache, so no copy is built.
    if (!initialized_) {
        key_ = key;
        value_ = value;
        batch_size_ = B;
        sequence_length_ = T;
        embed_dim_ = E;
        initialized_ = true;
        return;
    }
    if (rank != key_.ndim()) {
        throw std::runtime_error(
            "KVCache::append: new tensors must use the same rank as the cache");
    }
    if (B != batch_size_) throw std::runtime_error("KVCache::append: batch size mismatch");
    if (E != embed_dim_) throw std::runtime_error("KVCache::append: embedding dimension mismatch");

    // Both are built before either replaces the cache, so a failed allocation changes nothing.
    Tensor new_key = grown(key_, key, B, sequence_length_, T, E);
    Tensor new_value = grown(value_, value, B, sequence_length_, T, E);
    key_ = std::move(new_key);
    value_ = std::move(new_value);
    sequence_length_ += T;
}

void KVCache::clear() {
    key_ = Tensor();
    value_ = Tensor();
    initialized_ = false;
    batch_size_ = 0;
    sequence_length_ = 0;
    embed_dim_ = 0;
}

const Tensor& KVCache::key() const {
    if (!initialized_) throw std::runtime_error("KVCache::key: cache is empty");
    return key_;
}

const Tensor& KVCache::value() const {
    if (!initialized_) throw std::runtime_error("KVCache::value: cache is empty");
    return value_;
}

}  // namespace dakro
