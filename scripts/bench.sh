#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them (all, or those named: bash scripts/bench.sh matmul nn).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash bench/setup_fortunes.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORUVERO_BENCH=ON \
  -DZORUVERO_TESTS=OFF -DZORUVERO_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}"
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(matmul ops nn model optim tokenizer vector_math)
for name in "${names[@]}"; do
  echo "== bench_$name"
  "./build-bench/bench_$name"
done
