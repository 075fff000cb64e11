#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tensor.h"

namespace dakro {

// One next-token batch: targets[b, j] is the token that follows input[b, j].
struct CausalLMBatch {
    Tensor input;
    Tensor targets;
    size_t batch_size = 0;
    size_t sequence_length = 0;
    // Target positions that hold a real next token (not padding).
    size_t valid_tokens = 0;
};

// Splits Int32 or Int64 tokens, [L] or [B, L], into input (every row without its last token)
// and targets (without its first), both of the tokens' element type. `ignore_index` has no
// effect: nothing is padded.
CausalLMBatch make_causal_lm_batch(const Tensor& tokens, int64_t ignore_index);

}  // namespace dakro
