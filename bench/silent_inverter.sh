#!/usr/bin/env bash
# The meter's read period with a healthy inverter and with one that does not
# answer at all, on a line paced like a real 9600 baud bus. The period is the
# time between two meter voltage requests in the simulator's log; the first
# passes (start-up, and the one in which the inverter falls silent) are left
# out.   bench/silent_inverter.sh [periods measured per case, default 6]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
periods=${1:-6}
skip=2
trap bench_cleanup EXIT
bench_build 300

# run_case LABEL [simulator command]: prints the median and longest period.
run_case() {
    local label=$1 script=${2:-}
    bench_cleanup; pids=()
    bench_services --pace --log "$BENCH_DIR/sim.log"
    [ -n "$script" ] && sim_cmd "$script"
    INFLUX_TOKEN=bench "$BENCH_BUILD/kwharvest" > "$BENCH_DIR/daemon.out" 2>&1 & pids+=($!)
    local want=$((periods + skip + 1))
    for _ in $(seq $((want * 300))); do
        [ "$(grep -c 'slave=2 fn=3 addr=14 nb=6' "$BENCH_DIR/sim.log" 2>/dev/null || true)" -ge "$want" ] && break
        sleep 0.1
    done
    grep 'slave=2 fn=3 addr=14 nb=6' "$BENCH_DIR/sim.log" |
        awk -v skip=$skip '{ split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
                             if (NR > skip + 1) print s - last; last = s }' | sort -n > "$BENCH_DIR/periods.$label"
    local summary
    summary=$(awk '{ p[NR] = $1 } END { m = (NR % 2) ? p[(NR + 1) / 2] : (p[NR / 2] + p[NR / 2 + 1]) / 2
                                        printf "%d %.2f %.2f\n", NR, m, p[NR] }' "$BENCH_DIR/periods.$label")
    read -r count median longest <<< "$summary"
    printf "%-18s %2d periods: median %6.2f s, longest %6.2f s\n" "$label" "$count" "$median" "$longest"
}

echo "meter read period, 9600 baud pace"
run_case healthy
healthy=$median
run_case silent "fault silent 1000000 3"
awk -v h="$healthy" -v s="$median" 'BEGIN { printf "silent / healthy: %.2fx (target: at most 1.2x)\n", s / h }'
