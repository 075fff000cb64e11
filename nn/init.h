#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace dakro {

// Generator seeds, one per module kind (and the sampler), so that modules of one kind and shape
// start bit-identical.
inline constexpr uint32_t linear_seed = 0x44414B52;
inline constexpr uint32_t embedding_seed = 0x44414B52;
inline constexpr uint32_t feed_forward_seed = 0x46464E4C;
inline constexpr uint32_t attention_seed = 0x4D484153;
inline constexpr uint32_t sampler_seed = 0x44414B52;

// One value on [lo, hi] from one 32-bit output r of `gen`: u = float(r) * 2^-32 (rounded to
// nearest, so u reaches 1.0 for the largest outputs), then fma(hi - lo, u, lo) in single
// precision.
float uniform_draw(std::mt19937& gen, float lo, float hi);

// Fills dst[0 .. n) in ascending order with draws on [-bound, bound].
void uniform_fill(std::mt19937& gen, float* dst, size_t n, float bound);

}  // namespace dakro
