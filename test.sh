#!/usr/bin/env bash
# The one test command: installs what is missing, builds both presets, runs every suite.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" --timeout 600

# The sanitizer build runs the core and platform suites, where the parsers of on-disk data live.
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs" --target core_tests platform_tests
ctest --preset debug -j "$jobs" --timeout 900 -R '^(core|platform)\.'
