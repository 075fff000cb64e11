#include "core/simd.h"

#include <cmath>

namespace dakro::simd {

// Plain reference loop; replaced by the dispatched kernels.
void accumulate_row(float* dst, const float* src, float alpha, size_t n) {
    for (size_t j = 0; j < n; ++j) dst[j] = std::fma(alpha, src[j], dst[j]);
}

int32_t backend() { return 0; }

const char* backend_name() { return "scalar"; }

}  // namespace dakro::simd
