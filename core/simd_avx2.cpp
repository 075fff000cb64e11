/*
 * AVX2 body of the accumulate-row kernel: dst[j] += alpha x src[j] with fused multiply-add,
 * through unaligned loads and stores.
 */
#include <immintrin.h>

#include <cmath>

#include "core/isa_kernels.h"

namespace dakro::isa {

void accumulate_row_avx2(float* dst, const float* src, float alpha, size_t n) {
    const __m256 a = _mm256_set1_ps(alpha);
    size_t j = 0;
    // Two vectors per pass, then one, then single lanes: n = 27 takes one 16-wide pass, one 8-wide
    // pass and 3 scalar steps.
    for (; j + 16 <= n; j += 16) {
        _mm256_storeu_ps(dst + j,
                         _mm256_fmadd_ps(a, _mm256_loadu_ps(src + j), _mm256_loadu_ps(dst + j)));
        _mm256_storeu_ps(dst + j + 8, _mm256_fmadd_ps(a, _mm256_loadu_ps(src + j + 8),
                                                      _mm256_loadu_ps(dst + j + 8)));
    }
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(dst + j,
                         _mm256_fmadd_ps(a, _mm256_loadu_ps(src + j), _mm256_loadu_ps(dst + j)));
    }
    // Compiled with -mfma, std::fma is the same single-rounding instruction on one lane.
    for (; j < n; ++j) dst[j] = std::fma(alpha, src[j], dst[j]);
}

}  // namespace dakro::isa
