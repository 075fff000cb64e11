#include "core/kernels/vector_math.h"

#include <cmath>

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

bool runs(cpu::Isa isa) {
    const cpu::Isa best = cpu::detected();
    return best != cpu::Isa::Neon && static_cast<int>(isa) <= static_cast<int>(best);
}

}  // namespace

const Kernels* kernels_for(cpu::Isa isa) {
    switch (isa) {
        case cpu::Isa::Scalar:
            return &library_kernels;
        case cpu::Isa::Neon:  // no NEON kernels: the library serves
            return cpu::detected() == cpu::Isa::Neon ? &library_kernels : nullptr;
#if defined(__x86_64__)
        case cpu::Isa::Avx2:
            return runs(isa) ? &avx2_kernels : nullptr;
        case cpu::Isa::Avx512:
            return runs(isa) ? &avx512_kernels : nullptr;
#endif
        default:
            return nullptr;
    }
}

const Kernels& kernels() {
    const Kernels* k = kernels_for(cpu::active());
    return k != nullptr ? *k : library_kernels;
}

}  // namespace dakro::vector_math
