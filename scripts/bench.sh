#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them (all, or those named:
# bash scripts/bench.sh matmul nn torch). The tokenizer figures also run through the Python module
# (bench/bench_tokenizer.py); "torch" is bench/compare_torch.py, the whole model side by side with
# PyTorch, which it installs into its own virtual environment when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh dev
pybind11_dir=$(python3 -c 'import pybind11; print(pybind11.get_cmake_dir())')
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORUVERO_BENCH=ON \
  -DZORUVERO_TESTS=OFF -DZORUVERO_PYTHON=ON -Dpybind11_DIR="$pybind11_dir" \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}"
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(matmul ops nn model optim tokenizer vector_math save torch)
for name in "${names[@]}"; do
  echo "== bench_$name"
  if [ "$name" = torch ]; then
    python3 bench/compare_torch.py --build build-bench
    continue
  fi
  "./build-bench/bench_$name"
  if [ "$name" = tokenizer ]; then
    PYTHONPATH="$PWD/build-bench/python" python3 bench/bench_tokenizer.py
  fi
done
