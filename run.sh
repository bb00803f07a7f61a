#!/usr/bin/env bash
# Installs what is missing, builds, and opens the program (optionally scanning a folder).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvelund
if [ $# -gt 0 ]; then
  exec ./build/release/korvelund --scan "$1"
fi
exec ./build/release/korvelund
