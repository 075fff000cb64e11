#!/usr/bin/env bash
# Builds tools/check_vector_math and compares every vector path of the vector math with the
# library on all 2^32 floats (a few minutes on 4 threads). Arguments go to the checker, e.g.
# `bash scripts/check_vector_math.sh --stride 1000` for a quick partial run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORUVERO_BENCH=ON \
  -DZORUVERO_TESTS=OFF -DZORUVERO_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target check_vector_math
./build-bench/check_vector_math "$@"
