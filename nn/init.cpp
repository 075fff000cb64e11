/*
 * Draws uniform floats from a Mersenne Twister, one 32-bit output per value, and fills buffers
 * with symmetric draws in index order.
 */
#include "nn/init.h"

#include <cmath>

namespace dakro {

float uniform_draw(std::mt19937& gen, float lo, float hi) {
    const uint32_t r = static_cast<uint32_t>(gen());
    const float u = static_cast<float>(r) * 0x1p-32f;
    return std::fma(hi - lo, u, lo);
}

void uniform_fill(std::mt19937& gen, float* dst, size_t n, float bound) {
    for (size_t i = 0; i < n; ++i) dst[i] = uniform_draw(gen, -bound, bound);
}

}  // namespace dakro
