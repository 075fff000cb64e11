#!/usr/bin/env bash
# Installs the English fortune texts that the tokenizer benchmark trains on (Debian, as root).
set -euo pipefail
if [ ! -d /usr/share/games/fortunes ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq fortunes >/dev/null
fi
