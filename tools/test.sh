#!/usr/bin/env bash
# Installs what is missing, configures the test build, builds and runs every test.
# Extra arguments go to ctest (e.g. -L unit, -LE e2e, -R Spike).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset test
cmake --build --preset test -j "$(nproc)"
ctest --preset test "$@"
