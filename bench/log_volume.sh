#!/usr/bin/env bash
# What the daemon writes to its log, in each mode (KWHARVEST_LOG=all and
# events): lines and bytes per healthy hour (from a run of normal passes) and
# per fast voltage episode (a 20 s window; the per-sample lines scale to the
# 300 s of the installed daemon, the two lines of events mode do not), and
# CPU per normal pass; in events mode also the lines of a dusk and a dawn (the
# inverter falls silent after its voltage block, then answers again). The
# simulator answers at once here, so the fast samples come faster than the
# 9600 baud line's ~24 a second. Last, in events mode, the lines of a
# broken line: every transfer fails with EIO (the adapter's own error, through
# tests/line_fault_shim.c) for some minutes after a healthy first pass, with
# the figure for an hour; BENCH_BASELINE=REV runs that part for REV's daemon
# too, BENCH_ONLY=broken runs only that part.
#   bench/log_volume.sh [passes, default 12] [broken minutes, default 6]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
passes=${1:-12}
broken_min=${2:-6}
window=20
trap bench_exit EXIT
bench_build $window
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target kwharvest-line-fault-shim >/dev/null
shim=$(find "$BENCH_BUILD" -name 'libkwharvest-line-fault-shim.so' | head -n 1)

# run_mode MODE: normal passes, then one fast episode; prints the figures.
run_mode() {
    local mode=$1
    bench_cleanup; pids=()
    bench_services --log "$BENCH_DIR/sim.log"
    KWHARVEST_LOG=$mode INFLUX_TOKEN=bench stdbuf -oL "$BENCH_BUILD/kwharvest" > "$BENCH_DIR/log" 2>&1 &
    local daemon=$!; pids+=($daemon)
    # After the start-up: the normal passes.
    until [ "$(grep -c 'slave=3 fn=3' "$BENCH_DIR/sim.log" 2>/dev/null || true)" -ge 16 ]; do sleep 0.2; done
    sleep 2
    local start_lines start_bytes start_cpu start_s
    start_lines=$(wc -l < "$BENCH_DIR/log"); start_bytes=$(wc -c < "$BENCH_DIR/log")
    start_cpu=$(cpu_ticks $daemon); start_s=$(date +%s.%N)
    local first; first=$(grep -c 'slave=2 fn=3 addr=14 nb=6' "$BENCH_DIR/sim.log" || true)
    sleep $((passes * 66 / 10))
    local lines bytes cpu secs
    lines=$(($(wc -l < "$BENCH_DIR/log") - start_lines)); bytes=$(($(wc -c < "$BENCH_DIR/log") - start_bytes))
    cpu=$(($(cpu_ticks $daemon) - start_cpu)); secs=$(echo "$(date +%s.%N) - $start_s" | bc)
    local done_passes=$(($(grep -c 'slave=2 fn=3 addr=14 nb=6' "$BENCH_DIR/sim.log" || true) - first))
    # A voltage step: one whole fast episode.
    local before_lines before_bytes
    before_lines=$(wc -l < "$BENCH_DIR/log"); before_bytes=$(wc -c < "$BENCH_DIR/log")
    sim_cmd float 2 14 255 255 255
    for _ in $(seq 600); do grep -q 'High frequency mode ended' "$BENCH_DIR/log" && break; sleep 0.1; done
    local fast_lines fast_bytes
    fast_lines=$(($(wc -l < "$BENCH_DIR/log") - before_lines)); fast_bytes=$(($(wc -c < "$BENCH_DIR/log") - before_bytes))
    awk -v m="$mode" -v l="$lines" -v b="$bytes" -v s="$secs" -v c="$cpu" -v p="$done_passes" -v hz="$(getconf CLK_TCK)" \
        -v fl="$fast_lines" -v fb="$fast_bytes" -v w=$window 'BEGIN {
        printf "  %-6s  %8.0f lines %10.0f bytes per healthy hour   %d lines %d bytes in a %d s fast episode (%.0f lines scaled to 300 s)   %5.2f ms CPU per pass\n",
            m, l * 3600 / s, b * 3600 / s, fl, fb, w, fl * 300 / w, c * 1000 / hz / p }'
}

# run_dusk: events mode; the inverter falls silent in the middle of a pass,
# stays so for a few passes, then answers again. Prints the lines of each.
run_dusk() {
    bench_cleanup; pids=()
    bench_services --log "$BENCH_DIR/sim.log"
    KWHARVEST_LOG=events INFLUX_TOKEN=bench stdbuf -oL "$BENCH_BUILD/kwharvest" > "$BENCH_DIR/log" 2>&1 &
    pids+=($!)
    until [ "$(grep -c 'slave=3 fn=3' "$BENCH_DIR/sim.log" 2>/dev/null || true)" -ge 16 ]; do sleep 0.2; done
    sleep 2
    local before; before=$(wc -l < "$BENCH_DIR/log")
    # Dusk: the next pass's voltages and first row are answered, then nothing.
    sim_cmd after 3 32091 0 fault silent 100000 3
    for _ in $(seq 600); do grep -q 'No answer from the inverter' "$BENCH_DIR/log" && break; sleep 0.1; done
    sleep 20
    local dusk=$(($(wc -l < "$BENCH_DIR/log") - before))
    sed -n "$((before + 1)),\$p" "$BENCH_DIR/log" | sed 's/^/    dusk: /'
    before=$(wc -l < "$BENCH_DIR/log")
    sim_cmd clear
    for _ in $(seq 300); do grep -q 'The inverter answers again' "$BENCH_DIR/log" && break; sleep 0.1; done
    sleep 8
    local dawn=$(($(wc -l < "$BENCH_DIR/log") - before))
    sed -n "$((before + 1)),\$p" "$BENCH_DIR/log" | sed 's/^/    dawn: /'
    echo "  events  $dusk lines at dusk (and the silent passes after it), $dawn at dawn"
}

# run_broken DAEMON LABEL: events mode; after the first pass every transfer
# on the line fails with EIO for broken_min minutes. Prints the lines.
run_broken() {
    local daemon_bin=$1 label=$2
    bench_cleanup; pids=()
    bench_services --log "$BENCH_DIR/sim.log"
    echo 0 > "$BENCH_DIR/line-fault"
    KWHARVEST_LOG=events INFLUX_TOKEN=bench LD_PRELOAD=$shim KWHARVEST_LINE_FAULT=$BENCH_DIR/line-fault \
        KWHARVEST_SERIAL_DEVICE=$BENCH_DIR/ttyUSB0 stdbuf -oL "$daemon_bin" > "$BENCH_DIR/log" 2>&1 &
    pids+=($!)
    until [ "$(grep -c 'slave=3 fn=3' "$BENCH_DIR/sim.log" 2>/dev/null || true)" -ge 16 ]; do sleep 0.2; done
    sleep 2
    local before; before=$(wc -l < "$BENCH_DIR/log")
    echo 5 > "$BENCH_DIR/line-fault" # EIO
    sleep 60
    local first=$(($(wc -l < "$BENCH_DIR/log") - before))
    sleep $((broken_min * 60 - 60))
    local all=$(($(wc -l < "$BENCH_DIR/log") - before))
    sed -n "$((before + 1)),\$p" "$BENCH_DIR/log" | head -n 12 | sed "s/^/    $label: /"
    awk -v l="$label" -v a=$all -v f=$first -v m=$broken_min 'BEGIN {
        printf "  events  %s: %d lines in %d minutes of a broken line (%d in its first minute): %.0f lines an hour\n",
            l, a, m, f, f + (a - f) * 60 / (m - 1) }'
}

echo "log volume, $passes normal passes and one fast episode in each mode (release build, simulator without pacing)"
if [ "${BENCH_ONLY:-}" != broken ]; then
    run_mode all
    run_mode events
    run_dusk
fi
run_broken "$BENCH_BUILD/kwharvest" this
if [ -n "${BENCH_BASELINE:-}" ]; then
    bench_baseline_build "$BENCH_BASELINE"
    run_broken build/bench-baseline/kwharvest "$BENCH_BASELINE"
fi
