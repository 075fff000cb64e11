// The whole language model and each of its modules, single-threaded on the widest path, for two
// configurations: small (V 256, max_seq_len 64, E 128, H 4, F 512, L 2, batch [8, 64]) and large
// (V 1024, max_seq_len 128, E 256, H 8, F 1024, L 4, batch [8, 128]), both with biases.
// Forward, and forward + loss + backward (arg 1); GFLOP/s counts the multiply-adds of the products
// and the attention (causal half), next to the measured single-core fused multiply-add peak;
// %peak32 and %peak64 give that rate as a share of the single- and double-precision peak. BM_Decode
// feeds 64 positions one at a time through the small decoder stack, with one key/value cache per
// layer or by rerunning the full forward pass over every prefix.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/ops.h"
#include "core/tensor.h"
#include "fma_peak.h"
#include "nn/cross_entropy_loss.h"
#include "nn/feed_forward.h"
#include "nn/kv_cache.h"
#include "nn/language_model.h"
#include "nn/layer_norm.h"
#include "nn/linear.h"
#include "nn/multi_head_attention.h"
#include "nn/transformer_decoder.h"

namespace dakro {
namespace {

struct Config {
    const char* name;
    size_t V, S, E, H, F, L, B, T;

    double rows() const { return double(B) * double(T); }
    // One [rows, n] x [n, m] product.
    double product(size_t n, size_t m) const { return 2.0 * rows() * double(n) * double(m); }
    // Scores and context of every head over the causal half: 2 products of T (T + 1) / 2 x E.
    double attention() const { return 2.0 * 2.0 * double(B) * double(T) * (T + 1) / 2.0 * E; }

    double mha_forward() const { return 4 * product(E, E) + attention(); }
    // Q, K, V again, the out projection's dW and dX, the input projections' dW and dX; the
    // attention again (scores, context) and back (dP, dV, dQ, dK).
    double mha_backward() const { return 11 * product(E, E) + 3 * attention(); }
    double ff_forward() const { return 2 * product(E, F); }
    double ff_backward() const { return 5 * product(E, F); }
    double head_forward() const { return product(E, V); }
    double head_backward() const { return 2 * product(E, V); }
    double model(bool backward) const {
        const double layer =
            mha_forward() + ff_forward() + (backward ? mha_backward() + ff_backward() : 0.0);
        return L * layer + head_forward() + (backward ? head_backward() : 0.0);
    }
};

const Config configs[] = {
    {"small", 256, 64, 128, 4, 512, 2, 8, 64},
    {"large", 1024, 128, 256, 8, 1024, 4, 8, 128},
};

using bench::BM_FmaPeak;
BENCHMARK(BM_FmaPeak)->Arg(32)->Arg(64);

Tensor random_floats(const Shape& shape, bool requires_grad, uint32_t seed) {
    Tensor t = Tensor::empty(shape, DType::Float32, Device::cpu());
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    float* p = t.data_as<float>();
    for (size_t i = 0; i < t.numel(); ++i) p[i] = dist(gen);
    t.requires_grad_(requires_grad);
    return t;
}

Tensor random_ids(const Shape& shape, size_t vocab, uint32_t seed) {
    Tensor t = Tensor::empty(shape, DType::Int64, Device::cpu());
    std::mt19937 gen(seed);
    int64_t* p = t.data_as<int64_t>();
    for (size_t i = 0; i < t.numel(); ++i) p[i] = static_cast<int64_t>(gen() % vocab);
    return t;
}

void report(benchmark::State& state, const Config& c, double flops, bool with_backward,
            const char* what) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    // The same rate as a share of the widest path's fused multiply-add peak, single and double.
    const cpu::Isa isa = cpu::detected();
    state.counters["%peak32"] = benchmark::Counter(100.0 * flops / bench::fma_peak(isa, true),
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["%peak64"] = benchmark::Counter(100.0 * flops / bench::fma_peak(isa, false),
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tokens/s"] =
        benchmark::Counter(c.rows(), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(c.name) + " " + what + (with_backward ? " fwd+bwd" : " fwd"));
}

// range(0): configuration; range(1): 1 adds the loss and the backward pass.
void BM_LanguageModel(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const bool with_backward = state.range(1) == 1;
    LanguageModel model(c.V, c.S, c.E, c.H, c.F, c.L, true);
    const Tensor input = random_ids({c.B, c.T}, c.V, 1);
    const Tensor targets = random_ids({c.B, c.T}, c.V, 2);
    const CrossEntropyLoss loss(-100, true);
    for (auto _ : state) {
        const Tensor logits = model.forward(input);
        if (with_backward) {
            loss.forward(logits, targets).backward();
            for (Tensor* p : model.parameters()) p->zero_grad();
        }
        benchmark::DoNotOptimize(logits.data());
    }
    report(state, c, c.model(with_backward), with_backward, "model");
}

// Times forward() and, with range(1) = 1, the backward pass from seed g (the implicit seed of a
// one-element result when g is absent).
template <typename Forward>
void run_passes(benchmark::State& state, Forward forward, const Tensor& g, double forward_flops,
                double backward_flops, const char* what) {
    const Config& c = configs[state.range(0)];
    const bool with_backward = state.range(1) == 1;
    for (auto _ : state) {
        Tensor y = forward();
        if (with_backward) g.empty() ? y.backward() : y.backward(g);
        benchmark::DoNotOptimize(y.data());
    }
    report(state, c, forward_flops + (with_backward ? backward_flops : 0.0), with_backward, what);
}

// One module on its own input [B, T, in_width], seeded with a gradient of its output's shape.
template <typename Module>
void run_module(benchmark::State& state, const Module& module, size_t in_width, size_t out_width,
                double forward_flops, double backward_flops, const char* what) {
    const Config& c = configs[state.range(0)];
    const Tensor x = random_floats({c.B, c.T, in_width}, state.range(1) == 1, 3);
    const Tensor g = random_floats({c.B, c.T, out_width}, false, 4);
    run_passes(
        state, [&] { return module.forward(x); }, g, forward_flops, backward_flops, what);
}

void BM_Attention(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const MultiHeadAttention mha(c.E, c.H, true, true);
    run_module(state, mha, c.E, c.E, c.mha_forward(), c.mha_backward(), "attention");
}

void BM_FeedForward(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const FeedForward block(c.E, c.F, true);
    run_module(state, block, c.E, c.E, c.ff_forward(), c.ff_backward(), "feed-forward");
}

void BM_LayerNorm(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const LayerNorm norm(c.E, 1e-5f);
    // about 8 flops per element forward and 18 backward
    run_module(state, norm, c.E, c.E, 8 * c.rows() * c.E, 18 * c.rows() * c.E, "layer norm");
}

void BM_OutputProjection(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const Linear head(c.E, c.V, true);
    run_module(state, head, c.E, c.V, c.head_forward(), c.head_backward(), "lm_head");
}

// The residual addition of a layer.
void BM_Residual(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const bool with_backward = state.range(1) == 1;
    const Tensor a = random_floats({c.B, c.T, c.E}, with_backward, 5);
    const Tensor b = random_floats({c.B, c.T, c.E}, with_backward, 6);
    const Tensor g = random_floats({c.B, c.T, c.E}, false, 7);
    run_passes(
        state, [&] { return add(a, b); }, g, c.rows() * c.E, c.rows() * c.E, "residual add");
}

// Embedding lookup and the positional table added.
void BM_Embedding(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const LanguageModel model(c.V, c.S, c.E, c.H, c.F, 1, true);
    const Tensor input = random_ids({c.B, c.T}, c.V, 8);
    const Tensor g = random_floats({c.B, c.T, c.E}, false, 9);
    auto forward = [&] {
        return model.positional_encoding().forward(model.embedding().forward(input));
    };
    run_passes(state, forward, g, c.rows() * c.E, c.rows() * c.E, "embedding + positions");
}

void BM_Loss(benchmark::State& state) {
    const Config& c = configs[state.range(0)];
    const Tensor logits = random_floats({c.B, c.T, c.V}, state.range(1) == 1, 10);
    const Tensor targets = random_ids({c.B, c.T}, c.V, 11);
    const CrossEntropyLoss loss(-100, true);
    run_passes(
        state, [&] { return loss.forward(logits, targets); }, Tensor(), 4 * c.rows() * c.V,
        4 * c.rows() * c.V, "cross-entropy");
}

// range(0): 1 decodes through the caches, 0 reruns the stack over the whole prefix per position.
// GFLOP/s counts what each way computes: a cached step projects one row and attends over the
// t + 1 cached positions; a full pass over n positions projects n rows and attends the causal half.
void BM_Decode(benchmark::State& state) {
    const Config& c = configs[0];
    const bool cached = state.range(0) == 1;
    constexpr size_t steps = 64;
    const TransformerDecoder stack(c.E, c.H, c.F, c.L, true);
    const Tensor x = random_floats({steps, c.E}, false, 12);
    std::vector<Tensor> rows, prefixes;
    for (size_t t = 0; t < steps; ++t) {
        rows.push_back(slice(x, 0, t, t + 1, 1));
        prefixes.push_back(slice(x, 0, 0, t + 1, 1));
    }
    std::vector<KVCache> caches(c.L);
    for (auto _ : state) {
        for (size_t t = 0; t < steps; ++t) {
            Tensor y = cached ? rows[t] : stack.forward(prefixes[t]);
            if (cached) {
                for (size_t l = 0; l < c.L; ++l) y = stack.layer(l).forward_cached(y, caches[l]);
            }
            benchmark::DoNotOptimize(y.data());
        }
        for (KVCache& cache : caches) cache.clear();
    }
    const double row = 2.0 * (4.0 * c.E * c.E + 2.0 * c.E * c.F);
    double flops = 0.0;
    for (size_t t = 0; t < steps; ++t) {
        const double n = double(t + 1);
        flops += cached ? row + 4.0 * n * c.E : n * row + 4.0 * c.E * n * (n + 1) / 2.0;
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(c.L * flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tokens/s"] =
        benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(cached ? "small decode 64, cached" : "small decode 64, full pass per position");
}

const std::vector<std::vector<int64_t>> both_configs_both_passes = {{0, 1}, {0, 1}};

BENCHMARK(BM_LanguageModel)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Attention)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedForward)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerNorm)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Residual)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Embedding)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputProjection)
    ->ArgsProduct(both_configs_both_passes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loss)->ArgsProduct(both_configs_both_passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dakro

BENCHMARK_MAIN();
