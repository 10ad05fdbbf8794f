#!/usr/bin/env bash
# Installs what is missing, builds the test build and the aarch64 test daemon,
# and runs every test (the aarch64 daemon under qemu among them).
# Extra arguments go to ctest (e.g. -L unit, -LE e2e, -R Spike).
# KWHARVEST_SKIP_ARM64=1 leaves the aarch64 build, its packages and its tests out.
# KWHARVEST_FUZZ_SECONDS: how long each fuzz target runs (10 s).
# KWHARVEST_TEST_JOBS: how many tests run at once (16: most of them wait on
# the daemon's passes and use next to no processor time).
set -euo pipefail
cd "$(dirname "$0")/.."

arm64=0
if [ "${KWHARVEST_SKIP_ARM64:-0}" != 1 ] && [ "$(dpkg --print-architecture)" != arm64 ]; then
    arm64=1
fi
jobs=${KWHARVEST_TEST_JOBS:-16}
fuzz_seconds=${KWHARVEST_FUZZ_SECONDS:-10}
steps=$((4 + arm64))
step_number=0
step_started=$SECONDS
summary=()

# Closes the step before, then names the next one with the time so far.
step() {
    if [ $step_number -gt 0 ]; then
        summary+=("$(printf '%4d s  %s' $((SECONDS - step_started)) "$step_name")")
    fi
    step_number=$((step_number + 1))
    step_name=$1
    step_started=$SECONDS
    printf '\ntest.sh: [%d/%d, %d:%02d] %s\n' $step_number $steps $((SECONDS / 60)) $((SECONDS % 60)) "$1"
}

# What the run installs, before anything is installed.
sets=(--native --fuzz)
[ $arm64 = 0 ] || sets+=(--arm64)
missing=$(tools/install-deps.sh "${sets[@]}" --list)
echo "test.sh: builds and runs every test in $steps steps."
if [ -z "$missing" ]; then
    echo "test.sh: every Debian package it needs is installed already."
else
    echo "test.sh: it first installs these Debian packages with apt-get:"
    echo "$missing" | fold -s -w 96 | sed 's/^/    /'
fi
if [ $arm64 = 1 ]; then
    if dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "test.sh: arm64 is a foreign architecture of dpkg already (for the aarch64 test daemon)."
    else
        echo "test.sh: for the aarch64 test daemon it adds arm64 as a foreign architecture of dpkg"
        echo "         (dpkg --add-architecture arm64) and installs the arm64 libraries."
    fi
    echo "test.sh: KWHARVEST_SKIP_ARM64=1 leaves the aarch64 build, its packages and its tests out."
else
    echo "test.sh: the aarch64 test daemon is left out (KWHARVEST_SKIP_ARM64=1 or an arm64 machine)."
fi

step "Debian packages"
tools/install-deps.sh "${sets[@]}"

arm64_testd=()
if [ $arm64 = 1 ]; then
    step "the aarch64 test daemon, in build/arm64"
    cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
        -DKWHARVEST_BUILD_TESTS=OFF -DKWHARVEST_BUILD_TESTD=ON -DKWHARVEST_TESTD_DIR="$PWD/build/test/testd-run" \
        >/dev/null
    cmake --build build/arm64 -j "$(nproc)"
    arm64_testd=(-DKWHARVEST_ARM64_TESTD="$PWD/build/arm64/kwharvest-testd")
fi

step "the fuzz targets, in build/fuzz"
tools/fuzz.sh --build

step "the test build: daemon, simulator and tests, in build/test"
cmake --preset test -DKWHARVEST_ARM64_TESTD= "${arm64_testd[@]}" >/dev/null
cmake --build --preset test -j "$(nproc)"

# A short libFuzzer run of every target (tools/fuzz.sh 600 for a long one),
# on the processor time the tests leave: most of them wait on the daemon.
step "the tests, $jobs at a time; beside them the fuzz targets, $fuzz_seconds s each"
echo "test.sh: the fuzz runs go on in the background (build/fuzz/run.log); their results follow the tests'"
nice -n 19 tools/fuzz.sh --run "$fuzz_seconds" >build/fuzz/run.log 2>&1 &
fuzz_pid=$!
status=0
ctest --preset test -j "$jobs" "$@" || status=$?
wait $fuzz_pid || status=1
cat build/fuzz/run.log
summary+=("$(printf '%4d s  %s' $((SECONDS - step_started)) "$step_name")")
printf '\ntest.sh: done in %d:%02d\n' $((SECONDS / 60)) $((SECONDS % 60))
printf '    %s\n' "${summary[@]}"
exit $status
