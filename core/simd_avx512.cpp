// The AVX-512 vector kernels; x86-64 only, on other processors this file compiles to nothing.
#if defined(__x86_64__)

#include <immintrin.h>

#include "core/isa_kernels.h"
#include "core/vector_kernels.h"

namespace dakro::isa {

namespace {

struct Avx512 {
    using type = __m512;
    static constexpr size_t lanes = 16;
    static type broadcast(float x) { return _mm512_set1_ps(x); }
    static type load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, type v) { _mm512_storeu_ps(p, v); }
    static type fma(type a, type b, type c) { return _mm512_fmadd_ps(a, b, c); }
};

}  // namespace

void accumulate_row_avx512(float* dst, const float* src, float alpha, size_t n) {
    accumulate_row_lanes<Avx512>(dst, src, alpha, n);
}

// 12 rows x 32 columns: 24 accumulators, two B vectors and the A broadcast in 32 registers.
void gemm_accumulate_avx512(size_t M, size_t K, size_t N, const float* A, size_t a_row,
                            size_t a_col, const float* B, size_t b_row, size_t b_col, float* C,
                            size_t ldc) {
    gemm_blocked<RegisterKernel<Avx512, 12>>(M, K, N, A, a_row, a_col, B, b_row, b_col, C, ldc);
}

}  // namespace dakro::isa

#endif  // defined(__x86_64__)
