/*
 * Turns a token tensor into a next-token pair by copying each row twice: once without its last
 * token as input and once without its first as targets. Rank, element type, device, emptiness and
 * length are checked first, in that order, and every target position counts as valid.
 */
#include "train/causal_lm_batch.h"

#include <cstring>
#include <stdexcept>

namespace dakro {

CausalLMBatch make_causal_lm_batch(const Tensor& tokens, int64_t /*ignore_index*/) {
    const size_t rank = tokens.rank();
    if (rank != 1 && rank != 2) {
        throw std::runtime_error("make_causal_lm_batch: tokens must be 1D or 2D");
    }
    if (tokens.dtype() != DType::Int32 && tokens.dtype() != DType::Int64) {
        throw std::runtime_error("make_causal_lm_batch: tokens must be Int32 or Int64");
    }
    if (!tokens.device().is_cpu()) {
        throw std::runtime_error("make_causal_lm_batch: tokens must be on CPU");
    }
    if (tokens.numel() == 0)
        throw std::runtime_error("make_causal_lm_batch: tokens cannot be empty");
    const size_t length = tokens.shape()[rank - 1];
    const size_t rows = rank == 2 ? tokens.shape()[0] : 1;
    if (length < 2) {
        throw std::invalid_argument("make_causal_lm_batch: sequence length must be at least 2");
    }

    // Example: the row [5, 6, 7] gives input [5, 6] and targets [6, 7].
    const size_t out_length = length - 1;
    const Shape shape = rank == 2 ? Shape{rows, out_length} : Shape{out_length};
    CausalLMBatch batch{Tensor(shape, tokens.dtype(), Device::cpu()),
                        Tensor(shape, tokens.dtype(), Device::cpu()), rows, out_length,
                        rows * out_length};
    // tokens is [rows, length]; input and targets are [rows, length - 1], copied at their width.
    const size_t width = dtype_size(tokens.dtype());
    const auto* src = static_cast<const unsigned char*>(tokens.data());
    auto* input = static_cast<unsigned char*>(batch.input.data());
    auto* targets = static_cast<unsigned char*>(batch.targets.data());
    // Rows are copied as raw bytes at the token width, so Int32 stays Int32; row r starts r *
    // length * width bytes into the source.
    for (size_t r = 0; r < rows; ++r) {
        const unsigned char* row = src + r * length * width;
        std::memcpy(input + r * out_length * width, row, out_length * width);
        std::memcpy(targets + r * out_length * width, row + width, out_length * width);
    }
    return batch;
}

}  // namespace dakro
