// The vector math on AVX2 + FMA lanes (x86-64 only; elsewhere this file compiles to nothing).
#if defined(__x86_64__)

#include "core/kernels/math_lanes_avx2.h"
#include "core/kernels/vector_math.h"
#include "core/kernels/vector_math_lanes.h"

namespace dakro::vector_math {

const Kernels avx2_kernels = kernels_of<Avx2Double, Avx2Float>();

}  // namespace dakro::vector_math

#endif  // defined(__x86_64__)
