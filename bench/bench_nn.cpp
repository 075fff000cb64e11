// Forward and forward+backward of Linear(128, 512), FeedForward(128, 512) and LayerNorm(128) on a
// [8, 64, 128] input, single-threaded, on the scalar path and the widest one, next to the
// measured single-core fused multiply-add peak in single and double precision.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu.h"
#include "core/tensor.h"
#include "nn/feed_forward.h"
#include "nn/layer_norm.h"
#include "nn/linear.h"

namespace dakro {
namespace {

constexpr size_t batch = 8, seq = 64, embed = 128, hidden = 512;
constexpr double rows = batch * seq;

// Peak: independent fused multiply-add chains, enough of them to hide the latency.
#if defined(__x86_64__)
constexpr int chains = 16;

__attribute__((target("avx512f"))) double fma_peak_avx512(bool single, size_t iterations) {
    if (single) {
        __m512 acc[chains];
        for (int c = 0; c < chains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
        const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
        for (size_t i = 0; i < iterations; ++i) {
            _Pragma("GCC unroll 16") for (int c = 0; c < chains; ++c) acc[c] =
                _mm512_fmadd_ps(acc[c], a, b);
        }
        __m512 sum = acc[0];
        for (int c = 1; c < chains; ++c) sum = _mm512_add_ps(sum, acc[c]);
        benchmark::DoNotOptimize(sum);
        return 2.0 * 16 * chains * static_cast<double>(iterations);
    }
    __m512d acc[chains];
    for (int c = 0; c < chains; ++c) acc[c] = _mm512_set1_pd(c);
    const __m512d a = _mm512_set1_pd(0.999999), b = _mm512_set1_pd(1e-7);
    for (size_t i = 0; i < iterations; ++i) {
        _Pragma("GCC unroll 16") for (int c = 0; c < chains; ++c) acc[c] =
            _mm512_fmadd_pd(acc[c], a, b);
    }
    __m512d sum = acc[0];
    for (int c = 1; c < chains; ++c) sum = _mm512_add_pd(sum, acc[c]);
    benchmark::DoNotOptimize(sum);
    return 2.0 * 8 * chains * static_cast<double>(iterations);
}

__attribute__((target("avx2,fma"))) double fma_peak_avx2(bool single, size_t iterations) {
    constexpr int n = 12;
    if (single) {
        __m256 acc[n];
        for (int c = 0; c < n; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c));
        const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
        for (size_t i = 0; i < iterations; ++i) {
            _Pragma("GCC unroll 16") for (int c = 0; c < n; ++c) acc[c] =
                _mm256_fmadd_ps(acc[c], a, b);
        }
        __m256 sum = acc[0];
        for (int c = 1; c < n; ++c) sum = _mm256_add_ps(sum, acc[c]);
        benchmark::DoNotOptimize(sum);
        return 2.0 * 8 * n * static_cast<double>(iterations);
    }
    __m256d acc[n];
    for (int c = 0; c < n; ++c) acc[c] = _mm256_set1_pd(c);
    const __m256d a = _mm256_set1_pd(0.999999), b = _mm256_set1_pd(1e-7);
    for (size_t i = 0; i < iterations; ++i) {
        _Pragma("GCC unroll 16") for (int c = 0; c < n; ++c) acc[c] = _mm256_fmadd_pd(acc[c], a, b);
    }
    __m256d sum = acc[0];
    for (int c = 1; c < n; ++c) sum = _mm256_add_pd(sum, acc[c]);
    benchmark::DoNotOptimize(sum);
    return 2.0 * 4 * n * static_cast<double>(iterations);
}
#endif

void BM_FmaPeak(benchmark::State& state) {
    const bool single = state.range(0) == 32;
    double flops = 0.0;
    for (auto _ : state) {
#if defined(__x86_64__)
        if (cpu::detected() == cpu::Isa::Avx512) {
            flops += fma_peak_avx512(single, 1 << 16);
        } else if (cpu::detected() == cpu::Isa::Avx2) {
            flops += fma_peak_avx2(single, 1 << 16);
        }
#endif
    }
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
    state.SetLabel(single ? "float32" : "float64");
}
BENCHMARK(BM_FmaPeak)->Arg(32)->Arg(64);

Tensor random_input(const Shape& shape, bool requires_grad) {
    Tensor t = Tensor::empty(shape, DType::Float32, Device::cpu());
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    float* p = t.data_as<float>();
    for (size_t i = 0; i < t.numel(); ++i) p[i] = dist(gen);
    t.requires_grad_(requires_grad);
    return t;
}

// range(0): 0 runs on the scalar path, 1 on the widest the processor has; range(1): 1 adds the
// backward pass.
template <typename Module>
void run_module(benchmark::State& state, const Module& module, size_t out_width,
                double forward_flops, double backward_flops) {
    cpu::limit(state.range(0) == 0 ? cpu::Isa::Scalar : cpu::detected());
    const bool with_backward = state.range(1) == 1;
    Tensor x = random_input({batch, seq, embed}, with_backward);
    const Tensor g = random_input({batch, seq, out_width}, false);
    for (auto _ : state) {
        Tensor y = module.forward(x);
        if (with_backward) y.backward(g);
        benchmark::DoNotOptimize(y.data());
    }
    cpu::limit(cpu::detected());
    const double flops = forward_flops + (with_backward ? backward_flops : 0.0);
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(state.range(0) == 0 ? "scalar" : "widest") +
                   (with_backward ? " fwd+bwd" : " fwd"));
}

// One product of [rows, 128] by [128, 512] is 2 * rows * 128 * 512 flops.
constexpr double product = 2.0 * rows * embed * hidden;

void BM_Linear(benchmark::State& state) {
    const Linear layer(embed, hidden, true);
    run_module(state, layer, hidden, product, 2 * product);  // backward: dX and dW
}

void BM_FeedForward(benchmark::State& state) {
    const FeedForward block(embed, hidden, true);
    // forward: two double products; backward: Z again (double), then dA, dW2, dX, dW1
    run_module(state, block, embed, 2 * product, 5 * product);
}

void BM_LayerNorm(benchmark::State& state) {
    const LayerNorm norm(embed, 1e-5f);
    // about 8 flops per element forward and 18 backward (statistics again, then the gradients)
    run_module(state, norm, embed, 8 * rows * embed, 18 * rows * embed);
}

BENCHMARK(BM_Linear)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedForward)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerNorm)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dakro

BENCHMARK_MAIN();
