// The vector math on AVX2 + FMA lanes; x86-64 only, on other processors this file compiles to
// nothing.
#if defined(__x86_64__)

#include "core/kernels/math_lanes_avx2.h"
#include "core/kernels/vector_math.h"
#include "core/kernels/vector_math_lanes.h"

namespace dakro::vector_math {

namespace {

void erf_avx2(const double* x, double* y, size_t n) {
    map_lanes<Avx2Double>(x, y, n, erf_lanes<Avx2Double>);
}

void exp_avx2(const double* x, double* y, size_t n) {
    map_lanes<Avx2Double>(x, y, n, exp_lanes<Avx2Double>);
}

void expf_avx2(const float* x, float* y, size_t n) {
    map_lanes<Avx2Float>(x, y, n, expf_lanes<Avx2Float>);
}

}  // namespace

const Kernels avx2_kernels = {erf_avx2, exp_avx2, expf_avx2};

}  // namespace dakro::vector_math

#endif  // defined(__x86_64__)
