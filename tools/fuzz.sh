#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while.
#   tools/fuzz.sh [seconds per target, default 60] [target...]
# New inputs go to a scratch folder; the corpora in fuzz/corpus stay small.
# A crash is kept in build/fuzz/crashes/: add it to fuzz/corpus/<target>/ so
# that the replay tests keep it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(status_line inverter_row meter_values)

tools/install-deps.sh
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed"; then
    sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev
fi
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKWHARVEST_FUZZ=ON -DKWHARVEST_BUILD_TESTS=OFF -DKWHARVEST_BUILD_TESTD=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p build/fuzz/crashes
status=0
for t in "${targets[@]}"; do
    scratch=$(mktemp -d)
    log=build/fuzz/$t.log
    if build/fuzz/fuzz_$t "$scratch" "fuzz/corpus/$t" -max_total_time="$seconds" -max_len=2048 \
        -close_fd_mask=3 -artifact_prefix=build/fuzz/crashes/$t- > "$log" 2>&1; then
        runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
        echo "fuzz: $t: ${runs:-0} runs in ${seconds} s, no crash"
    else
        echo "fuzz: $t: FAILED, see $log and build/fuzz/crashes/" >&2
        tail -n 30 "$log" >&2
        status=1
    fi
    rm -rf "$scratch"
done
exit $status
