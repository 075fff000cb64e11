#!/usr/bin/env bash
# Installs the module the way users do (pip install .) and runs the main example: a language model
# trained on the Debian fortune cookies in a few minutes on one core (arguments go to the example,
# e.g. --resume). examples/quickstart.py is a shorter first look at the module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash bench/setup_fortunes.sh
python3 -m pip install --quiet .
python3 examples/train_fortunes.py "$@"
