#!/usr/bin/env bash
# Installs the module the way users do (pip install .) and runs the example workflow.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install --quiet .
python3 examples/quickstart.py "$@"
