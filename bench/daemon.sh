#!/usr/bin/env bash
# What the daemon costs, measured against the simulator, a broker and a store
# on loopback. Prints medians over the stated number of passes:
#   CPU time per normal pass and per fast cycle, fast samples per second,
#   peak RSS (and that of an empty program with the same libraries and the MQTT
#   network thread), the daemon's own time per normal pass beyond its fixed
#   pauses and the transactions, and heap allocations per normal pass by owner.
#   bench/daemon.sh [normal passes, default 8] [fast seconds, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
passes=${1:-8}
fast_seconds=${2:-10}
trap bench_exit EXIT
bench_build 3600
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target kwharvest-bench-alloc-count kwharvest-bench-rss-baseline >/dev/null
alloc_lib=$(ls "$BENCH_BUILD"/libkwharvest-bench-alloc-count.so)

meter_pauses_ms=310      # 100 + 100 + 100 + 10 between the meter's five reads
inverter_pauses_ms=1270  # 10 before, 100 after set-up, 10 after the voltages, 15 x 10 after rows, 1000 at the end
rest_ms=5000

# ---- run A: timing, CPU and memory ----
# The daemon writes to a file with the C library's default buffering. A
# sampler reads its CPU time every 20 ms; the simulator's request log gives
# the pass boundaries (a normal pass opens with the voltage block after the
# 5 s rest) and the fast cycles.
# run_a LABEL [stdbuf options...]: sets cpu_med wall_med mbus_med own_med
# fast_cpu_med fast_rate fast_cycles peak_rss for that run.
run_a() {
    local label=$1; shift
    bench_cleanup; pids=()
    bench_services
    local simlog=$BENCH_DIR/sim.log samples=$BENCH_DIR/cpu.samples
    sim_cmd "ping"
    # The services' simulator logs to /dev/null; restart it with a log.
    kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; exec 7>&-
    rm -f "$BENCH_DIR/sim.in" "$BENCH_DIR/ttyUSB0"; mkfifo "$BENCH_DIR/sim.in"
    "$BENCH_BUILD/kwharvest-sim" --link "$BENCH_DIR/ttyUSB0" --log "$simlog" < "$BENCH_DIR/sim.in" > /dev/null & pids+=($!)
    exec 7> "$BENCH_DIR/sim.in"
    for _ in $(seq 50); do [ -e "$BENCH_DIR/ttyUSB0" ] && break; sleep 0.1; done

    INFLUX_TOKEN=bench ${1:+stdbuf "$@"} "$BENCH_BUILD/kwharvest" > "$BENCH_DIR/daemon.out" 2>&1 & daemon=$!; pids+=($daemon)
    : > "$samples"
    local stepped=0 t_fast=0
    while kill -0 $daemon 2>/dev/null; do
        read_cpu $daemon
        echo "${EPOCHREALTIME/./} $cpu_ns" >> "$samples"
        local starts
        starts=$(grep -c 'addr=14 nb=6' "$simlog" 2>/dev/null || true)
        if [ $stepped -eq 0 ] && [ "$starts" -gt $passes ]; then
            sim_cmd "float 2 14 255" # the next normal pass opens a fast episode
            stepped=1
            t_fast=$((SECONDS + 10))
        fi
        if [ $stepped -eq 1 ] && [ $SECONDS -ge $((t_fast + fast_seconds)) ]; then break; fi
        sleep 0.02
    done
    peak_rss=$(awk '/VmHWM/ {print $2}' /proc/$daemon/status)
    kill $daemon

    # Request times in microseconds since the epoch, with the block address.
    local day0
    day0=$(date -d "$(head -n 1 "$simlog" | cut -d' ' -f1)" +%s)
    awk -v d0="$day0" '{ split($2, t, "[:.]"); a = ""; for (i = 3; i <= NF; i++) if ($i ~ /^addr=/) a = substr($i, 6)
           printf "%.0f %s\n", (d0 + t[1] * 3600 + t[2] * 60 + t[3]) * 1000000 + t[4], a }' "$simlog" > "$BENCH_DIR/requests"
    # Normal passes: a voltage read after a gap of over 4 s. Fast cycles: voltage
    # reads less than 1 s apart with no inverter read between.
    awk 'BEGIN { last = 0 } $2 == 14 && $1 - last > 4000000 { print $1 } { last = $1 }' "$BENCH_DIR/requests" > "$BENCH_DIR/pass.starts"
    # CPU at each pass start, from the sample just before it (the daemon rests then).
    local normal
    normal=$(awk 'NR == FNR { st[NR] = $1; n = NR; next } { ts[FNR] = $1; c[FNR] = $2; m = FNR }
        END { j = 1; for (i = 1; i <= n; i++) { while (j < m && ts[j + 1] <= st[i]) j++; cpu[i] = c[j] }
              for (i = 2; i < n; i++) printf "%.3f %.1f\n", (cpu[i + 1] - cpu[i]) / 1e6, (st[i + 1] - st[i]) / 1e3 }' \
        "$BENCH_DIR/pass.starts" "$samples" | head -n $((passes - 1)))
    cpu_med=$(awk '{print $1}' <<< "$normal" | median)
    wall_med=$(awk '{print $2}' <<< "$normal" | median)
    mbus_med=$(awk '/^ORNO: RTS Delay/ && !fast { if (n) print s; s = 0; n++ } /^ORNO: Fast voltage/ { fast = 1 }
        /^MBUS:/ { sub(/.*elapsed=/, ""); s += $0 + 0 }' "$BENCH_DIR/daemon.out" | sed -n "2,${passes}p" | median)
    own_med=$(awk -v r=$rest_ms -v p=$((meter_pauses_ms + inverter_pauses_ms)) -v m="$mbus_med" '{ printf "%.1f\n", $2 - r - p - m }' <<< "$normal" | median)
    # Fast cycles: CPU over whole seconds of the episode, per cycle.
    local first_fast
    first_fast=$(awk '$2 == 14 && prev2 == 14 && $1 - prev < 1000000 { print prev; exit } { prev = $1; prev2 = $2 }' "$BENCH_DIR/requests")
    local fast
    fast=$(awk -v f0="$first_fast" -v secs="$fast_seconds" 'NR == FNR { if ($2 == 14 && $1 >= f0 + 1000000) { k = int(($1 - f0) / 1000000); if (k <= secs) cyc[k]++ } next }
        { k = int(($1 - f0) / 1000000); if (!(k in c0)) c0[k] = $2; c1[k] = $2 }
        END { for (k = 1; k < secs; k++) if (cyc[k] > 0 && (k + 1) in c0) printf "%.3f %d\n", (c0[k + 1] - c0[k]) / 1e6 / cyc[k], cyc[k] }' \
        "$BENCH_DIR/requests" "$samples")
    fast_cpu_med=$(awk '{print $1}' <<< "$fast" | median)
    fast_rate=$(awk '{print $2}' <<< "$fast" | median)
    fast_cycles=$(awk '{ s += $2 } END { print s + 0 }' <<< "$fast")
    printf "  %-26s normal pass CPU %s ms (median of %d passes), fast cycle CPU %s ms (median over %d cycles), %s samples/s\n" \
        "$label:" "$cpu_med" "$(wc -l <<< "$normal")" "$fast_cpu_med" "$fast_cycles" "$fast_rate"
}

echo "kwharvest cost on $(nproc) cores, simulator answering at once"
run_a "line-buffered (stdbuf -oL)" -oL
line_cpu=$cpu_med line_fast=$fast_cpu_med
run_a "default output buffering"
bench_floor_rss

# ---- run B: heap allocations per normal pass ----
bench_cleanup; pids=()
bench_services
counts="$BENCH_DIR/allocs"; : > "$counts"
mkfifo "$BENCH_DIR/daemon-b.fifo"
ALLOC_COUNT_FILE="$counts" LD_PRELOAD="$alloc_lib" INFLUX_TOKEN=bench stdbuf -oL "$BENCH_BUILD/kwharvest" \
    > "$BENCH_DIR/daemon-b.fifo" 2>&1 & daemon=$!; pids+=($daemon)
exec 9< "$BENCH_DIR/daemon-b.fifo"
alloc_passes=5
done_passes=0
while IFS= read -r -u 9 line; do
    if [ "$line" = "SUN2K: Waiting 1000 ms before the next ORNO cycle" ]; then
        sleep 1.5 # the inverter batch is posted, the daemon rests
        kill -USR1 $daemon
        done_passes=$((done_passes + 1))
        [ $done_passes -lt $alloc_passes ] || break
    fi
done
sleep 0.5
# Per owner and thread, the growth between the dumps after passes 3, 4 and 5.
allocs=$(awk -v first=3 '/^--$/ { n++; next } n >= first - 1 { key = $1 " " $2; if (n == first - 1) a[key] = $3; else last[key] = $3 }
    END { for (k in last) { d = (last[k] - a[k]) / (n - first + 1); if (d > 0 || k ~ /kwharvest/) printf "    %-7s %-48s %6.1f\n", substr(k, 1, index(k, " ") - 1), substr(k, index(k, " ") + 1), d } }' "$counts" | sort)

printf "  normal pass: CPU %s ms (target under 5 ms; %s ms with line-buffered output)\n" "$cpu_med" "$line_cpu"
printf "  normal pass: %s ms wall = %d ms rest + %d ms fixed meter pauses + %d ms fixed inverter pauses\n" \
    "$wall_med" $rest_ms $meter_pauses_ms $inverter_pauses_ms
printf "               + %s ms in Modbus transactions (MBUS lines, whole ms) + %s ms the daemon's own\n" "$mbus_med" "$own_med"
printf "  fast cycle:  CPU %s ms (target under 1 ms; %s ms line-buffered), %s samples/s (target at least 80)\n" \
    "$fast_cpu_med" "$line_fast" "$fast_rate"
printf "  peak RSS:    daemon %d KiB, empty program with the same libraries and MQTT thread %d KiB: %+d KiB (target within 1024)\n" \
    "$peak_rss" "$base_rss" $((peak_rss - base_rss))
echo "  heap allocations per normal pass, steady state (passes 3 to $alloc_passes), by owner and thread:"
printf '%s\n' "$allocs"
echo "    (via-libc: the C library allocating on the caller's behalf; glibc's localtime() copies the"
echo "     time zone file name on every call while TZ is unset. libmodbus allocates its context at each"
echo "     opening of the line, libmosquitto a packet for each publish.)"
