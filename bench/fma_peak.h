#pragma once

// The single-core fused multiply-add peak of one instruction-set path, measured by a
// register-only loop: independent chains x = x * s + t (more of them than latency x ports), which
// stay finite and normal. Every benchmark reports its throughput next to this figure.

#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/cpu.h"

namespace bench {

namespace peak_detail {

using Clock = std::chrono::steady_clock;
constexpr long steps = 2'000'000;

// Runs `loop` (which returns the flops it did) and turns it into flops per second.
template <typename Loop>
double rate(Loop&& loop) {
    const auto start = Clock::now();
    const double flops = loop();
    return flops / std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename T>
double scalar_loop() {
    constexpr int chains = 16;
    T x[chains];
    for (int c = 0; c < chains; ++c) x[c] = T(1) + T(c);
    for (long s = 0; s < steps; ++s) {
        for (int c = 0; c < chains; ++c) x[c] = std::fma(x[c], T(0.999999), T(1e-7));
    }
    benchmark::DoNotOptimize(x);
    return 2.0 * chains * steps;
}

#if defined(__x86_64__)
// One function per lane type: target attributes do not reach into templates or lambdas.
#define BENCH_VECTOR_PEAK(name, target_isa, vec, lanes, chains, set1, fmadd)                    \
    __attribute__((target(target_isa))) inline double name() {                                  \
        vec x[chains];                                                                          \
        for (int c = 0; c < chains; ++c) x[c] = set1(1.0 + c);                                  \
        const vec s = set1(0.999999), t = set1(1e-7);                                           \
        for (long step = 0; step < steps; ++step) {                                             \
            _Pragma("GCC unroll 24") for (int c = 0; c < chains; ++c) x[c] = fmadd(x[c], s, t); \
        }                                                                                       \
        benchmark::DoNotOptimize(x);                                                            \
        return 2.0 * lanes * chains * steps;                                                    \
    }

BENCH_VECTOR_PEAK(avx512_single, "avx512f,fma", __m512, 16, 24, _mm512_set1_ps, _mm512_fmadd_ps)
BENCH_VECTOR_PEAK(avx512_double, "avx512f,fma", __m512d, 8, 24, _mm512_set1_pd, _mm512_fmadd_pd)
BENCH_VECTOR_PEAK(avx2_single, "avx2,fma", __m256, 8, 12, _mm256_set1_ps, _mm256_fmadd_ps)
BENCH_VECTOR_PEAK(avx2_double, "avx2,fma", __m256d, 4, 12, _mm256_set1_pd, _mm256_fmadd_pd)

BENCH_VECTOR_PEAK(scalar_single_fma, "fma", float, 1, 16, static_cast<float>, __builtin_fmaf)
BENCH_VECTOR_PEAK(scalar_double_fma, "fma", double, 1, 16, static_cast<double>, __builtin_fma)
#undef BENCH_VECTOR_PEAK
#endif

inline double measure(dakro::cpu::Isa isa, bool single) {
    using dakro::cpu::Isa;
#if defined(__x86_64__)
    switch (isa) {
        case Isa::Avx512:
            return rate(single ? avx512_single : avx512_double);
        case Isa::Avx2:
            return rate(single ? avx2_single : avx2_double);
        case Isa::Scalar:
            if (dakro::cpu::detected() != Isa::Scalar) {
                return rate(single ? scalar_single_fma : scalar_double_fma);
            }
            break;
        default:
            break;
    }
#endif
    (void)isa;
    return rate(single ? scalar_loop<float> : scalar_loop<double>);
}

}  // namespace peak_detail

// Flops per second of `isa` in single or double precision: the best of five runs, since a shared
// machine only ever slows a run down. Measured once per path and precision.
inline double fma_peak(dakro::cpu::Isa isa, bool single) {
    static double cache[4][2] = {};
    double& value = cache[static_cast<int>(isa)][single ? 0 : 1];
    if (value == 0.0) {
        for (int run = 0; run < 5; ++run) {
            value = std::max(value, peak_detail::measure(isa, single));
        }
    }
    return value;
}

// Reports the peak of the widest path; register with BENCHMARK(BM_FmaPeak)->Arg(32)->Arg(64)
// (32: single precision, 64: double).
inline void BM_FmaPeak(benchmark::State& state) {
    const bool single = state.range(0) == 32;
    double flops = 0.0;
    for (auto _ : state) flops = fma_peak(dakro::cpu::detected(), single);
    state.counters["GFLOP/s"] = flops * 1e-9;
    state.SetLabel(single ? "float32" : "float64");
}

}  // namespace bench
