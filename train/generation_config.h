#pragma once

#include <cstdint>

namespace dakro {

// The settings of generate. The record checks nothing; generate checks the temperature.
struct GenerationConfig {
    uint64_t max_new_tokens = 32;  // at most this many tokens are appended
    float temperature = 0.0f;      // 0 (or -0) chooses greedily; > 0 samples
    int64_t eos_token_id = -1;     // negative: none
    bool stop_on_eos = true;       // stop after appending eos_token_id
};

}  // namespace dakro
