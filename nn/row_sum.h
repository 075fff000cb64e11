#pragma once

#include <cstddef>

#include "core/simd.h"

namespace dakro {

// dst[k] = dst[k] + src[r][k] for r ascending, in single precision (src is [rows, n]). A fused
// multiply-add with a factor of 1 rounds once, exactly like the plain addition, so the row kernel
// does the work.
inline void add_rows(float* dst, const float* src, size_t rows, size_t n) {
    for (size_t r = 0; r < rows; ++r) simd::accumulate_row(dst, src + r * n, 1.0f, n);
}

}  // namespace dakro
