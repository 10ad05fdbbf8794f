#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while, side by side when
# there are cores to spare.
#   tools/fuzz.sh [--build | --run] [seconds per target, default 60] [target...]
# --build only builds them, --run only runs what was built.
# New inputs go to a scratch folder; the corpora in fuzz/corpus stay small.
# A crash is kept in build/fuzz/crashes/: add it to fuzz/corpus/<target>/ so
# that the replay tests keep it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
run=1
case "${1:-}" in
--build) run=0; shift ;;
--run) build=0; shift ;;
esac
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(status_line inverter_row meter_values)

if [ $build = 1 ]; then
    tools/install-deps.sh
    tools/install-deps.sh --fuzz
    echo "fuzz: building ${targets[*]/#/fuzz_} with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz"
    cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DKWHARVEST_FUZZ=ON -DKWHARVEST_BUILD_TESTS=OFF -DKWHARVEST_BUILD_TESTD=OFF >/dev/null
    # The build's own progress lines, one per file.
    cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}" | sed -unE 's/^\[ *([0-9]+%)\] (Building|Linking) .*[ \/]([^ /]+)$/fuzz:   [\1] \2 \3/p'
fi
[ $run = 1 ] || exit 0

# The targets run side by side when there are cores to spare: one core each,
# and one left for the threads the status-line target starts on every input.
mkdir -p build/fuzz/crashes
at_once=$(($(nproc) - 1))
[ $at_once -ge 1 ] || at_once=1
echo "fuzz: running ${targets[*]} for ${seconds} s each, $at_once at a time"
scratch=()
pids=()
status=0
reported=0
# Waits for the oldest run still going and tells how it went.
report_next() {
    local t=${targets[$reported]} log=build/fuzz/${targets[$reported]}.log
    if wait "${pids[$reported]}"; then
        runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
        echo "fuzz: $t: ${runs:-0} runs in ${seconds} s, no crash"
    else
        echo "fuzz: $t: FAILED, see $log and build/fuzz/crashes/" >&2
        tail -n 30 "$log" >&2
        status=1
    fi
    rm -rf "${scratch[$reported]}"
    reported=$((reported + 1))
}
for t in "${targets[@]}"; do
    [ $((${#pids[@]} - reported)) -lt $at_once ] || report_next
    dir=$(mktemp -d)
    scratch+=("$dir")
    build/fuzz/fuzz_$t "$dir" "fuzz/corpus/$t" -max_total_time="$seconds" -max_len=2048 \
        -close_fd_mask=3 -artifact_prefix=build/fuzz/crashes/$t- > "build/fuzz/$t.log" 2>&1 &
    pids+=($!)
done
while [ $reported -lt ${#pids[@]} ]; do
    report_next
done
exit $status
