#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them side by side for a while.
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
tools/install-deps.sh --fuzz
echo "fuzz: building ${targets[*]/#/fuzz_} with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKWHARVEST_FUZZ=ON -DKWHARVEST_BUILD_TESTS=OFF -DKWHARVEST_BUILD_TESTD=OFF >/dev/null
# The build's own progress lines, one per file.
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}" | sed -unE 's/^\[ *([0-9]+%)\] (Building|Linking) .* ([^ /]+)$/fuzz:   [\1] \2 \3/p'

# The targets run side by side, each on one core.
mkdir -p build/fuzz/crashes
echo "fuzz: running ${targets[*]} side by side for ${seconds} s"
scratch=()
pids=()
for t in "${targets[@]}"; do
    dir=$(mktemp -d)
    scratch+=("$dir")
    build/fuzz/fuzz_$t "$dir" "fuzz/corpus/$t" -max_total_time="$seconds" -max_len=2048 \
        -close_fd_mask=3 -artifact_prefix=build/fuzz/crashes/$t- > "build/fuzz/$t.log" 2>&1 &
    pids+=($!)
done
status=0
for n in "${!targets[@]}"; do
    t=${targets[$n]}
    log=build/fuzz/$t.log
    if wait "${pids[$n]}"; then
        runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
        echo "fuzz: $t: ${runs:-0} runs in ${seconds} s, no crash"
    else
        echo "fuzz: $t: FAILED, see $log and build/fuzz/crashes/" >&2
        tail -n 30 "$log" >&2
        status=1
    fi
    rm -rf "${scratch[$n]}"
done
exit $status
