#!/usr/bin/env bash
# Fast voltage mode: samples per second and the daemon's CPU time per fast
# cycle, once with the simulator answering at once and once at the pace of a
# real 9600 baud line.   bench/fast_voltage.sh [seconds to measure, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
measure=${1:-10}
trap bench_cleanup EXIT
bench_build $((measure + 30))
hz=$(getconf CLK_TCK)

run_case() {
    local label=$1; shift
    bench_cleanup; pids=()
    bench_services "$@"
    sim_cmd "after 2 14 1 float 2 14 255"   # the second pass sees an 11 % step
    stdbuf -oL "$BENCH_BUILD/kwharvest" > "$BENCH_DIR/daemon.out" 2>&1 & local d=$!; pids+=($d)
    for _ in $(seq 300); do grep -q "Fast voltage reading mode active" "$BENCH_DIR/daemon.out" && break; sleep 0.1; done
    sleep 1
    local c0 n0 t0 c1 n1 t1
    c0=$(cpu_ticks $d); n0=$(grep -c "Published fast voltage readings" "$BENCH_DIR/daemon.out"); t0=$(date +%s.%N)
    sleep "$measure"
    c1=$(cpu_ticks $d); n1=$(grep -c "Published fast voltage readings" "$BENCH_DIR/daemon.out"); t1=$(date +%s.%N)
    awk -v l="$label" -v n=$((n1 - n0)) -v c=$((c1 - c0)) -v t0="$t0" -v t1="$t1" -v hz="$hz" 'BEGIN {
        s = t1 - t0
        printf "%-22s %6d samples in %.1f s: %6.1f samples/s, CPU %.3f ms per fast cycle\n", l, n, s, n / s, (n ? c / hz * 1000 / n : 0)
    }'
}

echo "fast voltage mode, $measure s measured per case"
run_case "simulator at once"
run_case "9600 baud pace" --pace
echo "targets: at least 80 samples/s at once, under 1 ms CPU per fast cycle"
