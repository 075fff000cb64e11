#!/usr/bin/env bash
# Builds the engine, the module and the C++ tests, then runs every C++ and Python test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh dev

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
pybind11_dir=$(python3 -c 'import pybind11; print(pybind11.get_cmake_dir())')
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZORUVERO_TESTS=ON -DZORUVERO_PYTHON=ON -Dpybind11_DIR="$pybind11_dir" \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
PYTHONPATH="$PWD/$build/python" python3 -m pytest -q tests/python
