#!/usr/bin/env bash
# Installs whatever the build, the tests and the benchmarks need and is missing (Debian, as root).
set -euo pipefail

need_pip=()
python3 -c 'import pybind11, sys; sys.exit(int(pybind11.version_info[0] < 3))' 2>/dev/null || need_pip+=("pybind11>=3,<4")
python3 -c 'import scikit_build_core' 2>/dev/null || need_pip+=("scikit-build-core")
python3 -c 'import pytest' 2>/dev/null || need_pip+=("pytest")
command -v cmake >/dev/null 2>&1 || need_pip+=("cmake")
command -v ninja >/dev/null 2>&1 || need_pip+=("ninja")
if [ ${#need_pip[@]} -gt 0 ]; then
  python3 -m pip install --quiet "${need_pip[@]}"
fi

need_apt=()
for pkg in g++ clang-format libgtest-dev libgmock-dev libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi
