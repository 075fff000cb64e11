// matmul and row-kernel throughput on every instruction-set path, next to the single-core
// fused multiply-add peak of each path measured here by a register-only loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/ops.h"
#include "core/simd.h"
#include "core/tensor.h"
#include "fma_peak.h"

namespace {

using dakro::cpu::Isa;
using Clock = std::chrono::steady_clock;

// Pairs an instruction-set path with the name that ends each registered benchmark's name, such as
// "/AVX2".
struct Path {
    Isa isa;
    const char* name;
};

#if defined(__x86_64__)
// main skips any entry that cpu::available rejects, so a path the processor lacks is never
// registered.
const Path paths[] = {{Isa::Scalar, "scalar"}, {Isa::Avx2, "AVX2"}, {Isa::Avx512, "AVX-512"}};
#else
const Path paths[] = {{Isa::Scalar, "scalar"}, {Isa::Neon, "NEON"}};
#endif

// Flops per second of the path's fused multiply-add peak.
double peak(Isa isa) { return bench::fma_peak(isa, true); }

// Fills a Float32 CPU tensor with values drawn uniformly from [-1, 1); the fixed seed gives the
// same operands on every path, so paths are compared on equal data.
dakro::Tensor random_tensor(const dakro::Shape& shape, unsigned seed) {
    dakro::Tensor t(shape, dakro::DType::Float32, dakro::Device::cpu());
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    float* p = t.data_as<float>();
    for (size_t i = 0; i < t.numel(); ++i) p[i] = dist(gen);
    return t;
}

void report(benchmark::State& state, Isa isa, double flops_per_iteration, double seconds) {
    // The rate uses wall time over the whole timing loop, so seconds must span exactly
    // state.iterations() calls; for example, 2,097,152 flops × 1,000 iterations over 0.5 s gives
    // about 4.19 GFLOP/s.
    const double achieved = flops_per_iteration * static_cast<double>(state.iterations()) / seconds;
    const Isa widest = dakro::cpu::detected();
    state.counters["GFLOPs"] = achieved * 1e-9;
    state.counters["peak_GFLOPs"] = peak(isa) * 1e-9;
    state.counters["of_path_peak"] = achieved / peak(isa);
    // Divides by the detected path's peak even when the run used a narrower path, which shows how
    // much the narrower path gives up.
    state.counters["of_widest_peak"] = achieved / peak(widest);
}

void bm_matmul(benchmark::State& state, Isa isa, dakro::Shape a_shape, dakro::Shape b_shape) {
    // Set before the inputs are made and reset to detected() at the end, so later benchmarks are
    // not left on this path.
    dakro::cpu::limit(isa);
    const dakro::Tensor a = random_tensor(a_shape, 1), b = random_tensor(b_shape, 2);
    const auto& ad = a_shape.dimensions();
    const auto& bd = b_shape.dimensions();
    // Every dimension but the last two counts as batch, so a needs at least two; for
    // batch8_64x32x64, 16384 / (64 × 32) = 8 and flops = 2 × 8 × 64 × 32 × 64 = 2,097,152.
    const double batch = a_shape.numel() / (ad[ad.size() - 2] * ad.back());
    const double flops = 2.0 * batch * ad[ad.size() - 2] * ad.back() * bd.back();
    const auto start = Clock::now();
    for (auto _ : state) {
        dakro::Tensor r = dakro::matmul(a, b);
        benchmark::DoNotOptimize(r.data());
    }
    report(state, isa, flops, std::chrono::duration<double>(Clock::now() - start).count());
    dakro::cpu::limit(dakro::cpu::detected());
}

void bm_row(benchmark::State& state, Isa isa) {
    dakro::cpu::limit(isa);
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> dst(n, 0.5f), src(n, 0.25f);
    const auto start = Clock::now();
    for (auto _ : state) {
        dakro::simd::accumulate_row(dst.data(), src.data(), 1e-3f, n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Counts one multiply and one add per element, so n = 1024 gives 2048 flops per call.
    report(state, isa, 2.0 * n, std::chrono::duration<double>(Clock::now() - start).count());
    dakro::cpu::limit(dakro::cpu::detected());
}

void bm_peak(benchmark::State& state, Isa isa) {
    // A single iteration that only records the path's peak as a counter, so that figure appears
    // next to the products in the output.
    for (auto _ : state) state.counters["peak_GFLOPs"] = peak(isa) * 1e-9;
}

}  // namespace

// Other work on the machine only ever slows a run down, so the best repetition is the figure
// (the highest of each column: read it for the rate counters).
double best_of(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Product {
        const char* name;
        dakro::Shape a, b;
    };
    const Product products[] = {
        {"64", {64, 64}, {64, 64}},
        {"128", {128, 128}, {128, 128}},
        {"256", {256, 256}, {256, 256}},
        {"512", {512, 512}, {512, 512}},
        {"1024", {1024, 1024}, {1024, 1024}},
        {"512x128x512", {512, 128}, {128, 512}},
        {"512x512x128", {512, 512}, {512, 128}},
        {"batch8_64x32x64", {8, 64, 32}, {8, 32, 64}},
    };
    for (const Path& path : paths) {
        if (!dakro::cpu::available(path.isa)) continue;
        const std::string tag = std::string("/") + path.name;
        benchmark::RegisterBenchmark(("fma_peak" + tag).c_str(), bm_peak, path.isa)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        // Each product gets five repetitions of at least 0.2 s; the "best" statistic keeps the
        // highest value of the five.
        for (const Product& p : products) {
            benchmark::RegisterBenchmark(("matmul/" + std::string(p.name) + tag).c_str(), bm_matmul,
                                         path.isa, p.a, p.b)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.2)
                ->Repetitions(5)
                ->ComputeStatistics("best", best_of);
        }
        // The row lengths 32, 1024 and 65536 reach bm_row as state.range(0).
        benchmark::RegisterBenchmark(("accumulate_row" + tag).c_str(), bm_row, path.isa)
            ->Arg(32)
            ->Arg(1024)
            ->Arg(65536);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
