#!/usr/bin/env bash
# Installs what is missing, builds the test build and the aarch64 test daemon,
# and runs every test (the aarch64 daemon under qemu among them).
# Extra arguments go to ctest (e.g. -L unit, -LE e2e, -R Spike).
# KWHARVEST_SKIP_ARM64=1 leaves the aarch64 build and its tests out.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
arm64=(-DKWHARVEST_ARM64_TESTD=)
if [ "${KWHARVEST_SKIP_ARM64:-0}" != 1 ] && [ "$(dpkg --print-architecture)" != arm64 ]; then
    tools/install-deps.sh --arm64
    cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
        -DKWHARVEST_BUILD_TESTS=OFF -DKWHARVEST_BUILD_TESTD=ON -DKWHARVEST_TESTD_DIR="$PWD/build/test/testd-run"
    cmake --build build/arm64 -j "$(nproc)"
    arm64=(-DKWHARVEST_ARM64_TESTD="$PWD/build/arm64/kwharvest-testd")
fi
# A short libFuzzer run of every target (tools/fuzz.sh 600 for a long one).
tools/fuzz.sh "${KWHARVEST_FUZZ_SECONDS:-10}"
cmake --preset test "${arm64[@]}"
cmake --build --preset test -j "$(nproc)"
ctest --preset test "$@"
