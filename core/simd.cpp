#include "core/simd.h"

#include <cmath>

#include "core/cpu.h"
#include "core/isa_kernels.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace dakro::simd {

namespace {

void accumulate_row_scalar(float* dst, const float* src, float alpha, size_t n) {
    for (size_t j = 0; j < n; ++j) dst[j] = std::fma(alpha, src[j], dst[j]);
}

#if defined(__aarch64__)
// Lanes are independent fused multiply-adds, so the split into 8-, 4- and 1-wide steps never
// changes a result.
void accumulate_row_neon(float* dst, const float* src, float alpha, size_t n) {
    const float32x4_t a = vdupq_n_f32(alpha);
    size_t j = 0;
    if (n >= 512) {
        for (; j + 8 <= n; j += 8) {
            vst1q_f32(dst + j, vfmaq_f32(vld1q_f32(dst + j), a, vld1q_f32(src + j)));
            vst1q_f32(dst + j + 4, vfmaq_f32(vld1q_f32(dst + j + 4), a, vld1q_f32(src + j + 4)));
        }
    }
    for (; j + 4 <= n; j += 4) {
        vst1q_f32(dst + j, vfmaq_f32(vld1q_f32(dst + j), a, vld1q_f32(src + j)));
    }
    for (; j < n; ++j) dst[j] = std::fma(alpha, src[j], dst[j]);
}
#endif

}  // namespace

void accumulate_row(float* dst, const float* src, float alpha, size_t n) {
    switch (cpu::active()) {
#if defined(__x86_64__)
        case cpu::Isa::Avx512:
            return isa::accumulate_row_avx512(dst, src, alpha, n);
        case cpu::Isa::Avx2:
            return isa::accumulate_row_avx2(dst, src, alpha, n);
#endif
#if defined(__aarch64__)
        case cpu::Isa::Neon:
            return accumulate_row_neon(dst, src, alpha, n);
#endif
        default:
            return accumulate_row_scalar(dst, src, alpha, n);
    }
}

int32_t backend() {
    switch (cpu::active()) {
        case cpu::Isa::Neon:
            return 1;
        case cpu::Isa::Avx2:
            return 2;
        case cpu::Isa::Avx512:
            return 3;
        default:
            return 0;
    }
}

const char* backend_name() {
    switch (backend()) {
        case 1:
            return "NEON";
        case 2:
            return "AVX2";
        case 3:
            return "AVX-512";
        default:
            return "scalar";
    }
}

}  // namespace dakro::simd
