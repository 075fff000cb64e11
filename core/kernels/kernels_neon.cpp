// The Advanced SIMD kernels of arm64; on other processors this file compiles to nothing.
#if defined(__aarch64__)

#include <cmath>

#include "core/kernels/kernels_isa.h"
#include "core/kernels/row_kernel.h"
#include "core/kernels/vec_neon.h"

namespace dakro::kernels {

namespace {

// From 512 elements on two vectors per step, then one vector per step, then single lanes; the
// lanes are independent fused multiply-adds, so the split never changes a result.
void accumulate_row_neon(float* dst, const float* src, float alpha, size_t n) {
    const F32x4::type a = F32x4::broadcast(alpha);
    size_t j = 0;
    if (n >= 512) {
        for (; j + 8 <= n; j += 8) {
            F32x4::store(dst + j, F32x4::fma(a, F32x4::load(src + j), F32x4::load(dst + j)));
            F32x4::store(dst + j + 4,
                         F32x4::fma(a, F32x4::load(src + j + 4), F32x4::load(dst + j + 4)));
        }
    }
    for (; j + 4 <= n; j += 4) {
        F32x4::store(dst + j, F32x4::fma(a, F32x4::load(src + j), F32x4::load(dst + j)));
    }
    for (; j < n; ++j) dst[j] = std::fmaf(alpha, src[j], dst[j]);
}

}  // namespace

void install_neon(KernelTable& table) {
    table.accumulate_row = accumulate_row_neon;
    table.gemm_accumulate = gemm_by_rows<accumulate_row_neon>;
}

}  // namespace dakro::kernels

#endif  // defined(__aarch64__)
