/*
 * Builds a fixed sinusoidal table once, in the constructor, and forward adds its first rows to an
 * input. Row i, column j holds the sine (even j) or cosine (odd j) of i divided by 10000 raised to
 * the column's even index over the width. forward checks the input, copies table rows 0 .. T-1
 * into a fresh tensor and adds that copy, so the table itself is only read.
 */
#include "nn/positional_encoding.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/checks.h"
#include "core/ops.h"

namespace dakro {

PositionalEncoding::PositionalEncoding(size_t max_seq_len, size_t embedding_dim)
    : max_seq_len_(max_seq_len), embedding_dim_(embedding_dim) {
    if (max_seq_len == 0) {
        throw std::invalid_argument("PositionalEncoding: max_seq_len must be greater than zero");
    }
    if (embedding_dim == 0) {
        throw std::invalid_argument("PositionalEncoding: embedding_dim must be greater than zero");
    }
    encoding_ = Tensor::empty({max_seq_len, embedding_dim}, DType::Float32, Device::cpu());
    float* table = encoding_.data_as<float>();
    const double width = static_cast<double>(embedding_dim);
    for (size_t i = 0; i < max_seq_len; ++i) {
        float* row = table + i * embedding_dim;
        for (size_t j = 0; j < embedding_dim; ++j) {
            // Columns 2m and 2m + 1 share one frequency.
            const double exponent = static_cast<double>(j & ~size_t{1}) / width;
            const double angle = static_cast<double>(i) / std::pow(10000.0, exponent);
            row[j] = static_cast<float>(j % 2 == 0 ? std::sin(angle) : std::cos(angle));
        }
    }
}

Tensor PositionalEncoding::forward(const Tensor& input) const {
    if (input.ndim() < 2) {
        throw std::runtime_error(
            "PositionalEncoding::forward: input must have at least 2 dimensions");
    }
    ensure_float32_cpu(input, "PositionalEncoding::forward: input must be Float32",
                       "PositionalEncoding::forward: only CPU device is currently supported");
    const size_t seq = input.shape()[input.ndim() - 2];
    if (input.shape()[input.ndim() - 1] != embedding_dim_) {
        throw std::runtime_error(
            "PositionalEncoding::forward: input embedding dimension does not match configured "
            "embedding dimension");
    }
    // T equal to max_seq_len is allowed and uses every row.
    if (seq > max_seq_len_) {
        throw std::out_of_range("PositionalEncoding::forward: sequence length exceeds max_seq_len");
    }
    Tensor rows = Tensor::zeros({seq, embedding_dim_}, DType::Float32, input.device());
    // The table is row-major, so rows 0 .. T-1 are its first T * E floats in one contiguous run.
    // The copy is skipped when T is 0, where there is nothing to copy.
    if (seq > 0) std::memcpy(rows.data(), encoding_.data(), rows.nbytes());
    // The [T, E] rows broadcast over any leading dimensions.
    return add(input, rows);
}

}  // namespace dakro
