/*
 * Forwards the row kernel to the active kernel table and reports which instruction set
 * cpu::active() chose, either as its numeric code or as a display name; any code not listed is
 * named scalar.
 */
#include "core/simd.h"

#include "core/cpu.h"
#include "core/kernels/kernel_table.h"

namespace dakro::simd {

void accumulate_row(float* dst, const float* src, float alpha, size_t n) {
    kernels::table().accumulate_row(dst, src, alpha, n);
}

int32_t backend() { return static_cast<int32_t>(cpu::active()); }

const char* backend_name() {
    switch (cpu::active()) {
        case cpu::Isa::Neon:
            return "NEON";
        case cpu::Isa::Avx2:
            return "AVX2";
        case cpu::Isa::Avx512:
            return "AVX-512";
        default:
            return "scalar";
    }
}

}  // namespace dakro::simd
