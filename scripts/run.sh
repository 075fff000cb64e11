#!/usr/bin/env bash
# Installs the module the way users do (pip install ., into .venv) and runs the main example: a
# language model trained on the Debian fortune cookies in a few minutes on one core (arguments go
# to the example, e.g. --resume). The module is built again only when its sources changed since
# the last build into this .venv. examples/quickstart.py is a shorter first look at the module.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh main

# Everything that goes into the module: a change of any of it means a new build.
sources_hash=$(find CMakeLists.txt pyproject.toml core nn train tokenizer python -type f -print0 |
  LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
stamp=.venv/module-sources.sha256
if [ "$(cat "$stamp" 2>/dev/null)" != "$sources_hash" ] ||
  ! python3 -c 'import _zoruvero' 2>/dev/null; then
  printf 'building the module (pip install .) ... '
  started=$SECONDS
  # Ctrl-C reaches pip too, which ends with a status of its own: the build's log is for a build
  # that failed, not for one that was stopped.
  interrupted=0
  trap 'interrupted=1' INT
  # The build needs only what .venv already holds, so pip makes no environment of its own for it.
  if ! python3 -m pip install --no-build-isolation . >.venv/module-build.log 2>&1; then
    if [ $interrupted = 1 ]; then
      echo "interrupted"
      echo "run.sh: interrupted while building the module; bash scripts/run.sh builds it again" >&2
      exit 130
    fi
    echo "failed:"
    cat .venv/module-build.log
    exit 1
  fi
  trap - INT
  echo "built in $((SECONDS - started)) s"
  echo "$sources_hash" >"$stamp"
fi
python3 examples/train_fortunes.py "$@"
