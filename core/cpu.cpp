#include "core/cpu.h"

namespace dakro::cpu {

namespace {

Isa probe() {
#if defined(__aarch64__)
    return Isa::Neon;
#elif defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
        return Isa::Avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::Avx2;
    return Isa::Scalar;
#else
    return Isa::Scalar;
#endif
}

Isa cap = Isa::Neon;

}  // namespace

Isa detected() {
    static const Isa isa = probe();
    return isa;
}

Isa active() {
    const Isa best = detected();
    if (best == Isa::Neon) return cap == Isa::Scalar ? Isa::Scalar : Isa::Neon;
    return static_cast<int>(cap) < static_cast<int>(best) ? cap : best;
}

void limit(Isa widest) { cap = widest; }

}  // namespace dakro::cpu
