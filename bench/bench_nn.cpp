// Forward and forward+backward of Linear(128, 512), FeedForward(128, 512) and LayerNorm(128) on a
// [8, 64, 128] input, single-threaded, on the scalar path and the widest one, next to the
// measured single-core fused multiply-add peak in single and double precision.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>

#include "core/cpu.h"
#include "core/tensor.h"
#include "fma_peak.h"
#include "nn/feed_forward.h"
#include "nn/layer_norm.h"
#include "nn/linear.h"

namespace dakro {
namespace {

constexpr size_t batch = 8, seq = 64, embed = 128, hidden = 512;
constexpr double rows = batch * seq;

using bench::BM_FmaPeak;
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
