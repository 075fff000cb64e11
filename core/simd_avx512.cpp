#include <immintrin.h>

#include "core/isa_kernels.h"

namespace dakro::isa {

void accumulate_row_avx512(float* dst, const float* src, float alpha, size_t n) {
    const __m512 a = _mm512_set1_ps(alpha);
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        _mm512_storeu_ps(dst + j,
                         _mm512_fmadd_ps(a, _mm512_loadu_ps(src + j), _mm512_loadu_ps(dst + j)));
        _mm512_storeu_ps(dst + j + 16, _mm512_fmadd_ps(a, _mm512_loadu_ps(src + j + 16),
                                                       _mm512_loadu_ps(dst + j + 16)));
    }
    for (; j + 16 <= n; j += 16) {
        _mm512_storeu_ps(dst + j,
                         _mm512_fmadd_ps(a, _mm512_loadu_ps(src + j), _mm512_loadu_ps(dst + j)));
    }
    // The tail is one masked step; masked-off lanes are neither read nor written.
    if (j < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - j)) - 1);
        _mm512_mask_storeu_ps(dst + j, m,
                              _mm512_fmadd_ps(a, _mm512_maskz_loadu_ps(m, src + j),
                                              _mm512_maskz_loadu_ps(m, dst + j)));
    }
}

}  // namespace dakro::isa
