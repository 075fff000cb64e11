// One optimizer step over the parameter list of the large model (vocabulary 1024, width 256,
// 8 heads, hidden width 1024, 4 layers, with biases: 67 tensors, 3,684,352 floats), as GB/s of
// the bytes the step must read and write, next to a plain memory copy measured in the same run
// over as many bytes as the Adam step holds. Single-threaded; scalar path and widest path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/tensor.h"
#include "train/adam.h"
#include "train/optimizer.h"
#include "train/sgd.h"

namespace dakro {
namespace {

constexpr size_t vocab = 1024, embed = 256, hidden = 1024, layers = 4;

// The shapes in the model's parameter order.
std::vector<Shape> parameter_shapes() {
    std::vector<Shape> shapes = {{vocab, embed}};
    for (size_t l = 0; l < layers; ++l) {
        for (int k = 0; k < 4; ++k) shapes.push_back({embed, embed});  // q, k, v, out weights
        for (int k = 0; k < 4; ++k) shapes.push_back({embed});         // their biases
        shapes.push_back({embed, hidden});
        shapes.push_back({hidden, embed});
        shapes.push_back({hidden});
        shapes.push_back({embed});
        for (int k = 0; k < 4; ++k) shapes.push_back({embed});  // two layer norms
    }
    shapes.push_back({embed, vocab});
    shapes.push_back({vocab});
    return shapes;
}

// Parameters with gradients, filled once.
struct Model {
    std::vector<Tensor> tensors;
    size_t floats = 0;

    Model() {
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (const Shape& shape : parameter_shapes()) {
            Tensor w = Tensor::empty(shape, DType::Float32, Device::cpu());
            Tensor g = Tensor::empty(shape, DType::Float32, Device::cpu());
            for (size_t i = 0; i < w.numel(); ++i) {
                w.data_as<float>()[i] = dist(gen);
                g.data_as<float>()[i] = dist(gen);
            }
            w.requires_grad_(true);
            w.accumulate_grad(g);
            floats += w.numel();
            tensors.push_back(w);
        }
        if (tensors.size() != 67 || floats != 3'684'352) {
            throw std::logic_error("the parameter table does not give the large model");
        }
    }
    void register_with(Optimizer& optimizer) {
        for (Tensor& t : tensors) optimizer.add_parameter(t);
    }
};

Model& model() {
    static Model m;
    return m;
}

// Bytes a plain copy moves per second (read plus write) over buffers as large as the Adam step's
// four arrays; the best of five runs, since a shared machine only ever slows a run down.
double copy_bandwidth() {
    static double best = 0.0;
    if (best > 0.0) return best;
    const size_t n = 2 * model().floats;
    std::vector<float> src(n, 1.0f), dst(n, 0.0f);
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, 2.0 * n * sizeof(float) / seconds);
    }
    return best;
}

void BM_MemoryCopy(benchmark::State& state) {
    const size_t n = 2 * model().floats;
    std::vector<float> src(n, 1.0f), dst(n, 0.0f);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * n * sizeof(float)));
}
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond);

// range(0): 0 runs on the scalar path, 1 on the widest the processor has. `arrays` is the number
// of float arrays the step reads plus the number it writes.
void run_steps(benchmark::State& state, Optimizer& optimizer, int arrays, const char* label) {
    const double copy = copy_bandwidth();
    cpu::limit(state.range(0) == 0 ? cpu::Isa::Scalar : cpu::detected());
    model().register_with(optimizer);
    optimizer.step();  // the buffers exist from here on
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        optimizer.step();
        benchmark::ClobberMemory();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu::limit(cpu::detected());
    const double bytes = static_cast<double>(arrays) * model().floats * sizeof(float);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["copy_GB/s"] = copy * 1e-9;
    // The share of the copy bandwidth the step reaches.
    state.counters["of_copy"] = state.iterations() * bytes / seconds / copy;
    state.SetLabel(std::string(state.range(0) == 0 ? "scalar " : "widest ") + label);
}

void BM_Sgd(benchmark::State& state) {
    SGD sgd(1e-3f, 0.0f, 0.0f);
    run_steps(state, sgd, 3, "w, g -> w");
}

void BM_SgdMomentum(benchmark::State& state) {
    SGD sgd(1e-3f, 0.9f, 0.0f);
    run_steps(state, sgd, 5, "w, g, buf -> w, buf");
}

void BM_Adam(benchmark::State& state) {
    Adam adam(1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f);
    run_steps(state, adam, 7, "w, g, m, v -> w, m, v");
}

void BM_AdamWeightDecay(benchmark::State& state) {
    Adam adam(1e-3f, 0.9f, 0.999f, 1e-8f, 0.01f);
    run_steps(state, adam, 7, "w, g, m, v -> w, m, v");
}

BENCHMARK(BM_Sgd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SgdMomentum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adam)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdamWeightDecay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dakro

BENCHMARK_MAIN();
