#!/usr/bin/env bash
# Installs what is missing (Debian): the Debian packages with apt-get, the Python packages with pip
# into the project's own virtual environment .venv/, made with the first python3 on PATH outside
# .venv (which must be 3.11). `bash scripts/setup.sh` (or `main`) installs what the main job needs:
# the compiler, the Python headers and venv, the build packages, matplotlib and the fortunes;
# `bash scripts/setup.sh bench` also Google Benchmark, for the benchmark build; `bash
# scripts/setup.sh dev` also GoogleTest, GoogleMock, Google Benchmark, clang-format and pytest, for
# the tests, the benchmarks and CI. The other scripts source it with one of these words, so that
# .venv/bin comes first on their PATH.
set -euo pipefail

setup_main() {
  local venv=$1 what=$2

  local debian=(g++ fortunes) need_apt=()
  case "$what" in
    bench) debian+=(libbenchmark-dev) ;;
    dev) debian+=(clang-format libgtest-dev libgmock-dev libbenchmark-dev) ;;
  esac
  for pkg in "${debian[@]}"; do
    setup_installed "$pkg" || need_apt+=("$pkg")
  done

  # A .venv without pip (made by `python3 -m venv --without-pip`, or where ensurepip was missing)
  # or of another Python is made again, from an interpreter chosen before anything is removed.
  local remake=0 python=$venv/bin/python3
  if ! setup_is_python311 "$python" || ! "$python" -m pip --version >/dev/null 2>&1; then
    remake=1
    python=$(setup_base_python "$venv") || python=
  fi
  if [ $remake = 1 ] && [ -z "$python" ]; then
    need_apt+=(python3 python3-venv python3-dev)
  elif setup_is_python311 "$python"; then
    # Debian keeps ensurepip (which venv needs) in python3-venv, outside the interpreter.
    [ $remake = 0 ] || "$python" -c 'import ensurepip, venv' 2>/dev/null || need_apt+=(python3-venv)
    # The headers are those of the interpreter the environment is made from.
    [ -f "$(setup_headers "$python")/Python.h" ] || need_apt+=(python3-dev)
  fi
  setup_apt_get "${need_apt[@]}"

  if [ $remake = 1 ]; then
    [ -n "$python" ] || python=$(setup_base_python "$venv") || python=
    if [ -z "$python" ]; then
      echo "setup: there is no python3 on PATH outside $venv; this project needs Python 3.11" \
        "there to make .venv" >&2
      return 1
    fi
    if ! setup_is_python311 "$python"; then
      echo "setup: python3 on PATH ($python) is Python $(setup_python_version "$python");" \
        "this project needs Python 3.11 there to make .venv" >&2
      return 1
    fi
    rm -rf "$venv"
    "$python" -m venv "$venv"
  fi
  local headers
  headers=$(setup_headers "$venv/bin/python3")
  if [ ! -f "$headers/Python.h" ]; then
    echo "setup: $headers/Python.h is missing: the module needs the Python headers" >&2
    return 1
  fi

  local need_pip=()
  setup_has "$venv" 'import pybind11, sys; sys.exit(int(pybind11.version_info[0] != 3))' ||
    need_pip+=("pybind11>=3,<4")
  setup_has "$venv" 'import scikit_build_core' || need_pip+=("scikit-build-core>=0.10")
  setup_has "$venv" 'import matplotlib' || need_pip+=("matplotlib")
  [ -x "$venv/bin/cmake" ] || need_pip+=("cmake>=3.20")
  [ -x "$venv/bin/ninja" ] || need_pip+=("ninja")
  if [ "$what" = dev ]; then
    setup_has "$venv" 'import pytest' || need_pip+=("pytest")
  fi
  if [ ${#need_pip[@]} -gt 0 ]; then
    "$venv/bin/python3" -m pip install --quiet "${need_pip[@]}"
  fi
}

# The first python3 on PATH that is not the one in the .venv at $1: an activated .venv comes first
# on PATH, and its python3 goes when the .venv is made again.
setup_base_python() {
  local own dir dirs
  own=$(cd "$1/bin" 2>/dev/null && pwd -P) || own=
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    [ -f "${dir:-.}/python3" ] && [ -x "${dir:-.}/python3" ] || continue
    [ -n "$own" ] && [ "$(cd "${dir:-.}" && pwd -P)" = "$own" ] && continue
    printf '%s\n' "${dir:-.}/python3"
    return 0
  done
  return 1
}

setup_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

setup_apt_get() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" != 0 ]; then
    if [ $# = 1 ]; then
      echo "setup: the Debian package $1 is missing; install it as root: apt-get install $1" >&2
    else
      echo "setup: the Debian packages $* are missing; install them as root:" \
        "apt-get install $*" >&2
    fi
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

setup_python_version() {
  "$1" -c 'import platform; print(platform.python_version())' 2>/dev/null || echo "unknown"
}

setup_is_python311() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null
}

setup_headers() {
  "$1" -c 'import sysconfig; print(sysconfig.get_paths()["include"])'
}

setup_has() {
  "$1/bin/python3" -c "$2" 2>/dev/null
}

# Sourced without words, this file would see the positional parameters of the script that sources
# it: the other scripts always name one.
case "${1:-main}" in
  main | bench | dev) ;;
  *)
    echo "setup: unknown word '$1' (bash scripts/setup.sh [main|bench|dev])" >&2
    return 2 2>/dev/null || exit 2
    ;;
esac
setup_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
setup_main "$setup_root/.venv" "${1:-main}"
export PATH="$setup_root/.venv/bin:$PATH"
