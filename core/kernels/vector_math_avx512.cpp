// The vector math on AVX-512 lanes (x86-64 only; elsewhere this file compiles to nothing).
#if defined(__x86_64__)

#include "core/kernels/math_lanes_avx512.h"
#include "core/kernels/vector_math.h"
#include "core/kernels/vector_math_lanes.h"

namespace dakro::vector_math {

const Kernels avx512_kernels = kernels_of<Avx512Double, Avx512Float>();

}  // namespace dakro::vector_math

#endif  // defined(__x86_64__)
