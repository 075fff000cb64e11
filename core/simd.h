#pragma once

#include <cstddef>
#include <cstdint>

namespace dakro::simd {

// dst[j] = fma(alpha, src[j], dst[j]) for j < n, one rounding per element on every path, so
// results do not depend on the instruction set. dst and src must not overlap. The row kernel of
// the kernel table (core/kernels/kernel_table.h).
void accumulate_row(float* dst, const float* src, float alpha, size_t n);

// Code and name of the instruction set the kernels run on now (cpu::active(), whose codes these
// are): 0 "scalar", 1 "NEON", 2 "AVX2", 3 "AVX-512".
int32_t backend();
const char* backend_name();

}  // namespace dakro::simd
