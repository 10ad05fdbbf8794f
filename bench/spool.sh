#!/usr/bin/env bash
# What the outage spool costs.
#   1. A healthy store: system calls per normal pass (strace over every
#      thread, after start-up) with the memory spool and with a spool
#      directory, and the files written there (none). With --baseline REV the
#      same figures for that revision, built in a git worktree beside this one.
#   2. Peak RSS of a process whose memory spool is full, beside the same
#      process before it held anything.
#   3. A one-hour backlog on disk: the replay rate and the pass period while
#      it drains, beside the period once it is drained.
#   bench/spool.sh [--baseline REV] [passes measured, default 6]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
baseline=
if [ "${1:-}" = --baseline ]; then baseline=$2; shift 2; fi
passes=${1:-6}
trap bench_exit EXIT
bench_build 3600
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target kwharvest-bench-spool-fill >/dev/null
command -v strace >/dev/null || { echo "bench/spool.sh needs strace (apt-get install strace)" >&2; exit 1; }

meter_requests() { grep -c 'slave=2 fn=3 addr=14 nb=6' "$BENCH_DIR/sim.log" 2>/dev/null || true; }
wait_requests() { # wait_requests COUNT LIMIT_S
    for _ in $(seq $(($2 * 10))); do [ "$(meter_requests)" -ge "$1" ] && return 0; sleep 0.1; done
    return 1
}

# run_daemon BINARY [VAR=value...]: services, simulator log, the daemon.
run_daemon() {
    local bin=$1; shift
    bench_cleanup; pids=()
    bench_services --log "$BENCH_DIR/sim.log"
    env INFLUX_TOKEN=bench "$@" "$bin" > "$BENCH_DIR/daemon.out" 2>&1 & daemon=$!; pids+=($daemon)
}

# syscalls_per_pass LABEL BINARY [VAR=value...]
syscalls_per_pass() {
    local label=$1 bin=$2; shift 2
    run_daemon "$bin" "$@"
    wait_requests 2 60
    local args=() t
    for t in /proc/$daemon/task/*; do args+=(-p "${t##*/}"); done
    strace -c -o "$BENCH_DIR/strace.txt" "${args[@]}" 2>/dev/null & local st=$!
    local start; start=$(meter_requests)
    wait_requests $((start + passes)) $((passes * 15))
    kill -INT $st; wait $st 2>/dev/null || true
    awk -v l="$label" -v p=$passes '$NF == "total" { printf "  %-34s %7.1f system calls per pass", l, $(NF-1) / p }
        $NF == "write" { w = $(NF-1) } $NF == "openat" { o = $(NF-1) }
        END { printf " (write %.1f, openat %.1f)\n", w / p, o / p }' "$BENCH_DIR/strace.txt"
}

echo "1. healthy store, $passes normal passes each"
spool=$BENCH_DIR-spool
rm -rf "$spool"; mkdir -p "$spool"
if [ -n "$baseline" ]; then
    bench_baseline_build "$baseline"
    syscalls_per_pass "baseline $baseline" build/bench-baseline/kwharvest
fi
syscalls_per_pass "memory spool" "$BENCH_BUILD/kwharvest"
syscalls_per_pass "spool directory" "$BENCH_BUILD/kwharvest" KWHARVEST_SPOOL_DIR="$spool"
echo "  files written to the spool directory: $(find "$spool" -type f | wc -l)"

echo "2. memory spool full"
read -r before after held <<< "$("$BENCH_BUILD/kwharvest-bench-spool-fill" memory 2>/dev/null | tail -n 1)"
echo "  peak RSS ${before} KiB empty, ${after} KiB with ${held} KiB held: +$((after - before)) KiB (target: within 1 MiB)"

echo "3. one hour of passes held on disk, then a healthy store"
rm -rf "$spool"; mkdir -p "$spool"
"$BENCH_BUILD/kwharvest-bench-spool-fill" disk "$spool" 545 2>&1 | grep "^held" | sed "s/^/  /"
run_daemon "$BENCH_BUILD/kwharvest" KWHARVEST_SPOOL_DIR="$spool"
t0=$(date +%s.%N)
for _ in $(seq 3000); do
    grep -q '^INFLUX: Replayed' "$BENCH_DIR/daemon.out" && [ -z "$(find "$spool" -type f)" ] && break
    sleep 0.1
done
t1=$(date +%s.%N)
drained=$(meter_requests)
wait_requests $((drained + passes + 1)) $((passes * 15))
awk '/^INFLUX: Replayed/ { b += $3; k += substr($6, 2); r++ } END {
        printf "  %d replay requests, %d batches, %d KiB", r, b, k }' "$BENCH_DIR/daemon.out"
awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf " in %.1f s\n", t1 - t0 }'
# Pass periods from the meter's voltage requests: while draining, then after.
grep 'slave=2 fn=3 addr=14 nb=6' "$BENCH_DIR/sim.log" |
    awk -v d="$drained" '{ split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
        if (NR > 1) { if (NR <= d) { a += s - last; na++ } else { b += s - last; nb++ } } last = s }
        END { printf "  pass period %.2f s while draining (%d passes), %.2f s after (%d passes): %+.1f %% (target: at most +10 %%)\n",
              a / na, na, b / nb, nb, (a / na - b / nb) / (b / nb) * 100 }'
rm -rf "$spool"
