// The modules of the model on the widest path, single-threaded, in the two model configurations:
// small (V 256, E 128, F 512, rows 8 x 64) and large (V 1024, E 256, F 1024, rows 8 x 128).
// Forward, and forward + backward (arg 1): the output projection lm_head (Linear E -> V), the
// feed-forward block, the layer norm and the cross-entropy loss, then the double affine kernel
// alone on the feed-forward's two shapes and an attention projection's. GFLOP/s counts the
// multiply-adds of the products; of_peak is that over the measured single-core fused multiply-add
// peak of the precision the sums are carried in (double for the feed-forward block and the affine
// kernel).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/kernels/kernel_table.h"
#include "core/tensor.h"
#include "fma_peak.h"
#include "nn/cross_entropy_loss.h"
#include "nn/feed_forward.h"
#include "nn/layer_norm.h"
#include "nn/linear.h"

namespace dakro {
namespace {

struct Config {
    const char* name;
    size_t V, E, F, B, T;

    size_t rows() const { return B * T; }
    // One [rows, n] x [n, m] product.
    double product(size_t n, size_t m) const { return 2.0 * double(rows()) * double(n) * m; }
};

const Config configs[] = {
    {"small", 256, 128, 512, 8, 64},
    {"large", 1024, 256, 1024, 8, 128},
};

using bench::BM_FmaPeak;
BENCHMARK(BM_FmaPeak)->Arg(32)->Arg(64);

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

Tensor random_input(const Shape& shape, bool requires_grad, uint32_t seed) {
    Tensor t = Tensor::empty(shape, DType::Float32, Device::cpu());
    const std::vector<float> v = random_values(t.numel(), seed);
    float* p = t.data_as<float>();
    for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
    t.requires_grad_(requires_grad);
    return t;
}

void report(benchmark::State& state, double flops, bool single, const std::string& label) {
    const double peak = bench::fma_peak(cpu::detected(), single);
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["of_peak"] =
        benchmark::Counter(flops / peak, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(label);
}

// range(0): configuration; range(1): 1 adds the backward pass from a gradient of the output's
// shape (or, for a one-element output, its implicit seed).
template <typename Forward>
void run_passes(benchmark::State& state, Forward forward, const Tensor& g, double forward_flops,
                double backward_flops, bool single, const char* what) {
    const Config& c = configs[state.range(0)];
    const bool with_backward = state.range(1) == 1;
    for (auto _ : state) {
        Tensor y = forward();
        if (with_backward) g.empty() ? y.backward() : y.backward(g);
        benchmark::DoNotOptimize(y.data());
    }
    report(state, forward_flops + (with_backward ? backward_flops : 0.0), single,
           std::string(c.name) + " " + what + (with_backward ? " fwd+bwd" : " fwd"));
}

template <typename Module>
void run_module(benchmark::State& state, const Module& module, size_t in_width, size_t out_width,
                double forward_flops, double backward_flops, bool single, const char* what) {
    const Config& c = configs[state.range(0)];
    const Tensor x = random_input({c.B, c.T, in_width}, state.range(1) == 1, 7);
    const Tensor g = random_input({c.B, c.T, out_width}, false, 8);
    run_passes(
        state, [&] { return module.forward(x); }, g, forward_flops, backward_flops, single, what);
}

void BM_OutputProjection(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const Linear head(c.E, c.V, true);
    // backward: dX and dW
    run_module(state, head, c.E, c.V, c.product(c.E, c.V), 2 * c.product(c.E, c.V), true,
               "lm_head");
}

void BM_FeedForward(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const FeedForward block(c.E, c.F, true);
    // forward: two double products; backward: Z again (double), then dA, dW2, dX, dW1
    run_module(state, block, c.E, c.E, 2 * c.product(c.E, c.F), 5 * c.product(c.E, c.F), false,
               "feed-forward");
}

void BM_LayerNorm(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const LayerNorm norm(c.E, 1e-5f);
    // about 8 flops per element forward and 18 backward (statistics again, then the gradients)
    const double elements = double(c.rows()) * c.E;
    run_module(state, norm, c.E, c.E, 8 * elements, 18 * elements, false, "layer norm");
}

void BM_Loss(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const Tensor logits = random_input({c.B, c.T, c.V}, state.range(1) == 1, 9);
    Tensor targets = Tensor::empty({c.B, c.T}, DType::Int64, Device::cpu());
    std::mt19937 gen(10);
    for (size_t i = 0; i < targets.numel(); ++i) {
        targets.data_as<int64_t>()[i] = static_cast<int64_t>(gen() % c.V);
    }
    const CrossEntropyLoss loss(-100, true);
    // about 4 flops per logit each way (difference, exponential, sum, scaling)
    const double logits_count = double(c.rows()) * c.V;
    run_passes(
        state, [&] { return loss.forward(logits, targets); }, Tensor(), 4 * logits_count,
        4 * logits_count, true, "cross-entropy");
}

// The double affine kernel alone: range(1) 0 is [rows, E] x [E, F] and 1 is [rows, F] x [F, E]
// (the feed-forward's two), 2 is [rows, E] x [E, E] (an attention projection).
void BM_Affine(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const int64_t shape = state.range(1);
    const size_t in = shape == 1 ? c.F : c.E, out = shape == 0 ? c.F : c.E;
    const std::vector<float> x = random_values(c.rows() * in, 11);
    const std::vector<float> w = random_values(in * out, 12);
    const std::vector<float> b = random_values(out, 13);
    std::vector<float> y(c.rows() * out);
    const kernels::KernelTable& k = kernels::table();
    for (auto _ : state) {
        k.affine_f64(c.rows(), in, out, x.data(), in, w.data(), b.data(), y.data(), out);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    report(state, c.product(in, out), false,
           std::string(c.name) + " affine [" + std::to_string(c.rows()) + ", " +
               std::to_string(in) + "] x [" + std::to_string(in) + ", " + std::to_string(out) +
               "]");
}

const std::vector<std::vector<int64_t>> both_configs_both_passes = {{0, 1}, {0, 1}};

BENCHMARK(BM_OutputProjection)
    ->ArgsProduct(both_configs_both_passes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedForward)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerNorm)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loss)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Affine)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dakro

BENCHMARK_MAIN();
