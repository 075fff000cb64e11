#pragma once

#include "core/tensor.h"
#include "nn/language_model.h"
#include "train/generation_config.h"

namespace dakro {

// Continues a prompt of Int32 or Int64 ids, shape [L] or [1, L], one token at a time: each step
// runs the model over the whole sequence so far and picks the next token from the last row of
// logits, greedily (the first largest logit) or, with a temperature above zero, by sampling from
// a Mersenne Twister seeded afresh on every call, so equal arguments give equal tokens. Stops
// after max_new_tokens, at the model's max_seq_len or after appending the end-of-sequence id.
// Returns the prompt followed by the new tokens as an Int64 tensor [L + k]. The prompt and the
// temperature are checked before the first forward pass.
Tensor generate(const LanguageModel& model, const Tensor& prompt, const GenerationConfig& config);

}  // namespace dakro
