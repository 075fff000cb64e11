// Element-wise arithmetic, reductions and transposes: bytes moved per second on the main paths.

#include <benchmark/benchmark.h>

#include "core/ops.h"

namespace {

using dakro::DType;
using dakro::Shape;
using dakro::Tensor;

// Cycles values from 1.00 to 3.50 in steps of 0.01 (i % 251), so every element is non-zero and
// within a small range.
Tensor filled(const Shape& shape) {
    Tensor t = Tensor::zeros(shape, DType::Float32, dakro::Device::cpu());
    float* p = t.data_as<float>();
    for (size_t i = 0; i < t.numel(); ++i) p[i] = static_cast<float>(i % 251) * 0.01f + 1.0f;
    return t;
}

// a is [rows, cols]; b's shape picks the path: same shape, a row, a column, or a scalar.
void binary_case(benchmark::State& state, const Shape& b_shape) {
    const size_t rows = 1024, cols = 1024;
    const Tensor a = filled({rows, cols}), b = filled(b_shape);
    // DoNotOptimize on each returned tensor keeps the add from being dropped as unused.
    for (auto _ : state) benchmark::DoNotOptimize(dakro::add(a, b));
    // Counts the reads of a and b plus one write of a result as large as a; for the same-shape
    // case that is 3 × 4 MiB per call.
    state.SetBytesProcessed(state.iterations() * (a.nbytes() + b.nbytes() + a.nbytes()));
}

void BM_AddSameShape(benchmark::State& s) { binary_case(s, {1024, 1024}); }
void BM_AddRow(benchmark::State& s) { binary_case(s, {1024}); }
void BM_AddColumn(benchmark::State& s) { binary_case(s, {1024, 1}); }
// An empty shape gives a single value that is broadcast over all of a.
void BM_AddScalar(benchmark::State& s) { binary_case(s, {}); }

void BM_Neg(benchmark::State& state) {
    const Tensor a = filled({1024, 1024});
    for (auto _ : state) benchmark::DoNotOptimize(dakro::neg(a));
    // Counts one read of a and one write of a result of the same size.
    state.SetBytesProcessed(state.iterations() * 2 * a.nbytes());
}

void BM_Sum(benchmark::State& state) {
    const Tensor a = filled({1024, 1024});
    for (auto _ : state) benchmark::DoNotOptimize(dakro::sum(a));
    // Only the read of a counts, since the reduced result is too small to matter.
    state.SetBytesProcessed(state.iterations() * a.nbytes());
}

void BM_Transpose(benchmark::State& state) {
    const Tensor a = filled({1024, 1024});
    for (auto _ : state) benchmark::DoNotOptimize(dakro::transpose(a));
    state.SetBytesProcessed(state.iterations() * 2 * a.nbytes());
}

BENCHMARK(BM_AddSameShape);
BENCHMARK(BM_AddRow);
BENCHMARK(BM_AddColumn);
BENCHMARK(BM_AddScalar);
BENCHMARK(BM_Neg);
BENCHMARK(BM_Sum);
BENCHMARK(BM_Transpose);

}  // namespace

BENCHMARK_MAIN();
