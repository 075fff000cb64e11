#include "core/cpu.h"

#include <atomic>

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

// Every kernel call reads the cap; relaxed order is enough, since the cap only selects among
// paths that give the same bits.
std::atomic<Isa> cap{Isa::Avx512};

// The x86 sets are ordered by width; NEON stands alone on arm64.
Isa capped(Isa best, Isa widest) {
    if (widest == Isa::Scalar) return Isa::Scalar;
    if (best == Isa::Neon || widest == Isa::Neon) return best;
    return static_cast<int>(widest) < static_cast<int>(best) ? widest : best;
}

}  // namespace

Isa detected() {
    static const Isa isa = probe();
    return isa;
}

Isa active() { return capped(detected(), cap.load(std::memory_order_relaxed)); }

void limit(Isa widest) { cap.store(widest, std::memory_order_relaxed); }

bool available(Isa isa) { return capped(detected(), isa) == isa; }

}  // namespace dakro::cpu
