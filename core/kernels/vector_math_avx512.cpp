// The vector math on AVX-512 lanes; x86-64 only, on other processors this file compiles to nothing.
#if defined(__x86_64__)

#include "core/kernels/math_lanes_avx512.h"
#include "core/kernels/vector_math.h"
#include "core/kernels/vector_math_lanes.h"

namespace dakro::vector_math {

namespace {

void erf_avx512(const double* x, double* y, size_t n) {
    map_lanes<Avx512Double>(x, y, n, erf_lanes<Avx512Double>);
}

void exp_avx512(const double* x, double* y, size_t n) {
    map_lanes<Avx512Double>(x, y, n, exp_lanes<Avx512Double>);
}

void expf_avx512(const float* x, float* y, size_t n) {
    map_lanes<Avx512Float>(x, y, n, expf_lanes<Avx512Float>);
}

}  // namespace

const Kernels avx512_kernels = {erf_avx512, exp_avx512, expf_avx512};

}  // namespace dakro::vector_math

#endif  // defined(__x86_64__)
