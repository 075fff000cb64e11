#pragma once

// Vector versions of the platform library's erf, exp and expf that give its bits: each lane
// repeats the library's own operations (glibc 2.36 on x86-64 with FMA and AVX2; see
// vector_math_lanes.h). tools/check_vector_math compares them with the library on every input
// of the sets the engine feeds them, all from a float z or d (zd = double(z)):
//   erf(zd / 1.4142135623730951)   the GELU
//   exp((zd * -0.5) * zd)          the GELU slope
//   exp(double(d))                 the cross-entropy forward
//   expf(d)                        the cross-entropy backward
// and found no mismatch on either vector path. Other inputs are only sampled by the tests.

#include <cstddef>

#include "core/cpu.h"

namespace dakro::vector_math {

// Array entry points of one instruction set: y[i] = f(x[i]) for i < n, with the bits of the
// library's f. x and y may be the same array; otherwise they must not overlap.
struct Kernels {
    void (*erf)(const double* x, double* y, size_t n);
    void (*exp)(const double* x, double* y, size_t n);
    void (*expf)(const float* x, float* y, size_t n);
};

// Whether the process runs the library the vector kernels repeat: glibc 2.36, answering with
// the bits of its builds with FMA (which it picks on processors with FMA and AVX2, unless told
// otherwise). Where it does not, no vector kernel is offered and the library serves.
bool library_reproduced();

// The kernels of `isa`: for Scalar (and NEON, which has no kernels of its own) the library
// called element by element; null when this processor cannot run that instruction set or the
// library is not the one reproduced.
const Kernels* kernels_for(cpu::Isa isa);
// The kernels of cpu::active().
const Kernels& kernels();

// Defined in vector_math_avx2.cpp and vector_math_avx512.cpp (x86-64 builds).
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;

}  // namespace dakro::vector_math
