/*
 * Chooses the erf, exp and expf array kernels for an instruction set. The choices are the standard
 * library called element by element, or the AVX2 or AVX-512 vector kernels. The vector kernels are
 * offered only when the C library version matches and a probe of exp agrees bit for bit. kernels()
 * falls back to the library whenever kernels_for returns null.
 */
#include "core/kernels/vector_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace dakro::vector_math {

namespace {

void erf_library(const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = std::erf(x[i]);
}

void exp_library(const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

void expf_library(const float* x, float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

const Kernels library_kernels = {erf_library, exp_library, expf_library};

// True when isa is not above the detected set in cpu::Isa's value order; it is never true on a
// NEON machine, so x86 sets are refused there.
bool runs(cpu::Isa isa) {
    const cpu::Isa best = cpu::detected();
    return best != cpu::Isa::Neon && static_cast<int>(isa) <= static_cast<int>(best);
}

// Floats d whose exp(double(d)) the library's build without fused steps rounds otherwise.
constexpr uint32_t fused_probe[] = {0x3a685a9c, 0x3b8024b6, 0x3d00397d, 0x3e800218,
                                    0x3f80032e, 0x40800a74, 0x41801c82, 0x430008e4};

}  // namespace

bool library_reproduced() {
#if defined(__GLIBC__) && defined(__x86_64__)
    // The lambda runs once, on the first call, and later calls return its stored answer.
    static const bool reproduced = [] {
        if (std::strcmp(gnu_get_libc_version(), "2.36") != 0 || !runs(cpu::Isa::Avx2)) {
            return false;
        }
        // Each probe float is widened to double and passed through the AVX2 exp, and a single
        // mismatch with std::exp disables the vector kernels.
        for (const uint32_t bits : fused_probe) {
            const double x = static_cast<double>(std::bit_cast<float>(bits));
            double y;
            avx2_kernels.exp(&x, &y, 1);
            if (y != std::exp(x)) return false;
        }
        return true;
    }();
    return reproduced;
#else
    return false;
#endif
}

const Kernels* kernels_for(cpu::Isa isa) {
    switch (isa) {
        case cpu::Isa::Scalar:
            return &library_kernels;
        case cpu::Isa::Neon:  // no NEON kernels: the library serves
            return cpu::detected() == cpu::Isa::Neon ? &library_kernels : nullptr;
#if defined(__x86_64__)
        case cpu::Isa::Avx2:
            // Returns null unless the processor runs the set and the library check passes.
            return runs(isa) && library_reproduced() ? &avx2_kernels : nullptr;
        case cpu::Isa::Avx512:
            return runs(isa) && library_reproduced() ? &avx512_kernels : nullptr;
#endif
        default:
            return nullptr;
    }
}

const Kernels& kernels() {
    const Kernels* k = kernels_for(cpu::active());
    // A null from kernels_for, such as for an unsupported set, falls back to the library loop, so
    // callers always get usable kernels.
    return k != nullptr ? *k : library_kernels;
}

}  // namespace dakro::vector_math
