#!/usr/bin/env bash
# Installs whatever the build, the tests, the examples and the benchmarks need and is missing
# (Debian, as root): the compiler and the C++ libraries with apt-get, the Python packages with pip
# into the project's own virtual environment .venv/, made with the python3 on PATH (which must be
# 3.11). The other scripts source it, so that .venv/bin comes first on their PATH.
set -euo pipefail

setup_main() {
  local venv=$1

  local need_apt=()
  for pkg in g++ clang-format libgtest-dev libgmock-dev libbenchmark-dev; do
    setup_installed "$pkg" || need_apt+=("$pkg")
  done
  setup_apt_get "${need_apt[@]}"

  if ! setup_is_python311 "$venv/bin/python3"; then
    # Debian keeps ensurepip (which venv needs) in python3-venv, outside the interpreter.
    command -v python3 >/dev/null 2>&1 || setup_apt_get python3 python3-venv
    if ! setup_is_python311 python3; then
      echo "setup: python3 on PATH ($(command -v python3)) is Python" \
        "$(setup_python_version python3); this project needs Python 3.11 there to make .venv" >&2
      return 1
    fi
    python3 -c 'import ensurepip, venv' 2>/dev/null || setup_apt_get python3-venv
    rm -rf "$venv"
    python3 -m venv "$venv"
  fi

  # The headers are those of the interpreter the environment was made from.
  local headers
  headers=$("$venv/bin/python3" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -f "$headers/Python.h" ] || setup_apt_get python3-dev
  if [ ! -f "$headers/Python.h" ]; then
    echo "setup: $headers/Python.h is missing: the module needs the Python headers" >&2
    return 1
  fi

  local need_pip=()
  setup_has "$venv" 'import pybind11, sys; sys.exit(int(pybind11.version_info[0] != 3))' ||
    need_pip+=("pybind11>=3,<4")
  setup_has "$venv" 'import scikit_build_core' || need_pip+=("scikit-build-core>=0.10")
  setup_has "$venv" 'import pytest' || need_pip+=("pytest")
  setup_has "$venv" 'import matplotlib' || need_pip+=("matplotlib")
  [ -x "$venv/bin/cmake" ] || need_pip+=("cmake>=3.20")
  [ -x "$venv/bin/ninja" ] || need_pip+=("ninja")
  if [ ${#need_pip[@]} -gt 0 ]; then
    "$venv/bin/python3" -m pip install --quiet "${need_pip[@]}"
  fi
}

setup_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

setup_apt_get() {
  [ $# -gt 0 ] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

setup_python_version() {
  "$1" -c 'import platform; print(platform.python_version())' 2>/dev/null || echo "unknown"
}

setup_is_python311() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null
}

setup_has() {
  "$1/bin/python3" -c "$2" 2>/dev/null
}

setup_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
setup_main "$setup_root/.venv"
export PATH="$setup_root/.venv/bin:$PATH"
