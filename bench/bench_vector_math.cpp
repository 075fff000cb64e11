// The library's erf, exp and expf against the vector math on each path, per element, on the
// arguments the engine gives them: the GELU's (pre-activations spread like a network's), the
// cross-entropy's (row values minus the row maximum).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/kernels/kernel_table.h"

namespace {

using dakro::cpu::Isa;
namespace kernels = dakro::kernels;

constexpr size_t n = 4096;
constexpr double sqrt_2 = 1.4142135623730951;

struct Path {
    Isa isa;
    const char* name;
};

#if defined(__x86_64__)
const Path paths[] = {{Isa::Scalar, "library"}, {Isa::Avx2, "AVX2"}, {Isa::Avx512, "AVX-512"}};
#else
const Path paths[] = {{Isa::Scalar, "library"}};
#endif

std::vector<float> pre_activations() {
    std::mt19937 gen(1);
    std::normal_distribution<float> dist(0.0f, 1.5f);
    std::vector<float> z(n);
    for (float& x : z) x = dist(gen);
    return z;
}

// Logits minus their row maximum: at most 0, most a few units below.
std::vector<float> shifted_logits() {
    std::mt19937 gen(2);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float> d(n);
    for (float& x : d) x = dist(gen);
    const float m = *std::max_element(d.begin(), d.end());
    for (float& x : d) x -= m;
    return d;
}

template <class T, class Fn>
void run(benchmark::State& state, const std::vector<T>& x, Fn fn) {
    std::vector<T> y(x.size());
    for (auto _ : state) {
        fn(x.data(), y.data(), x.size());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_element"] = benchmark::Counter(
        static_cast<double>(state.iterations() * x.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void bm_gelu_erf(benchmark::State& state, const kernels::KernelTable* k) {
    std::vector<double> x;
    for (const float z : pre_activations()) x.push_back(static_cast<double>(z) / sqrt_2);
    run(state, x, k->erf);
}

void bm_gelu_slope_exp(benchmark::State& state, const kernels::KernelTable* k) {
    std::vector<double> x;
    for (const float z : pre_activations()) {
        const double zd = static_cast<double>(z);
        x.push_back((zd * -0.5) * zd);
    }
    run(state, x, k->exp);
}

void bm_loss_exp(benchmark::State& state, const kernels::KernelTable* k) {
    std::vector<double> x;
    for (const float d : shifted_logits()) x.push_back(static_cast<double>(d));
    run(state, x, k->exp);
}

void bm_loss_expf(benchmark::State& state, const kernels::KernelTable* k) {
    run(state, shifted_logits(), k->expf);
}

// Other work on the machine only ever slows a run down, so the least time of the repetitions is
// the figure.
double least(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const struct {
        const char* name;
        void (*run)(benchmark::State&, const kernels::KernelTable*);
    } cases[] = {{"erf/gelu", bm_gelu_erf},
                 {"exp/gelu_slope", bm_gelu_slope_exp},
                 {"exp/loss", bm_loss_exp},
                 {"expf/loss", bm_loss_expf}};
    for (const Path& path : paths) {
        if (!dakro::cpu::available(path.isa)) continue;
        if (path.isa != Isa::Scalar && !kernels::vector_math_in_use()) continue;
        const kernels::KernelTable* k = &kernels::table_for(path.isa);
        for (const auto& c : cases) {
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + path.name).c_str(), c.run, k)
                ->Repetitions(7)
                ->ComputeStatistics("least", least);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
