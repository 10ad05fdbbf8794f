#!/usr/bin/env bash
# What TLS to both peers costs: the daemon against the simulator, mosquitto
# and victoria-metrics on loopback, once plain and once with TLS to both (a
# CA of the bench's own). Prints, for each:
#   - instructions per normal pass, all threads (callgrind, dumped at each
#     pass end: the same figure run after run, however busy the machine);
#   - CPU time per normal pass (median, all threads; noisy on a shared machine);
#   - CPU per post to the store: plain, full handshake, resumed (in process);
#   - peak RSS beside that of an empty program with the same libraries (the
#     library floor), plain and with TLS at work.
# With --baseline REV, the instructions of REV's daemon over TLS too.
#   bench/tls.sh [--baseline REV] [normal passes, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
baseline=
if [ "${1:-}" = --baseline ]; then baseline=$2; shift 2; fi
passes=${1:-8}
command -v callgrind_control >/dev/null || { echo "bench: needs valgrind (apt-get install valgrind)" >&2; exit 1; }
trap bench_exit EXIT
bench_build 3600
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target kwharvest-bench-rss-baseline kwharvest-bench-tls-post >/dev/null
posts=200 # for the CPU per post, in process
pass_end="SUN2K: Waiting 1000 ms before the next ORNO cycle"

# instructions LABEL BINARY [settings...]: callgrind over the daemon, a dump at
# each pass end; prints the median of passes 3 to 7 (the first two open the
# connections and fill the meter's buffers).
instructions() {
    local label=$1 binary=$2; shift 2
    local d=$BENCH_DIR/callgrind-${label//[^A-Za-z0-9]/_} seen=0 line f
    rm -rf "$d"; mkdir -p "$d"; mkfifo "$d/fifo"
    env INFLUX_TOKEN=bench KWHARVEST_MQTT_HOST=localhost KWHARVEST_INFLUX_HOST=localhost "$@" \
        valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$d/out.%p" \
        stdbuf -oL "$binary" > "$d/fifo" 2>&1 & local v=$!; pids+=($v)
    exec 8< "$d/fifo"
    while IFS= read -r -u 8 line; do
        [ "$line" = "$pass_end" ] || continue
        sleep 2.5 # the inverter batch, under valgrind
        callgrind_control -d $v >/dev/null 2>&1
        seen=$((seen + 1))
        [ $seen -lt 7 ] || break
    done
    exec 8<&-
    kill $v; wait $v 2>/dev/null || true
    ls "$d" | grep '^out\.[0-9]*\.[0-9]*$' | sort -t. -k3 -n | while read -r f; do
        awk '/^(summary|totals):/ { print $2; exit }' "$d/$f"
    done |
        sed -n '3,7p' | sort -n | awk -v l="$label" '{ v[++n] = $1 } END {
            printf "  %-22s %6.2f M instructions a normal pass (median of %d)\n", l ":", v[int((n + 1) / 2)] / 1e6, n }'
}


# run LABEL [settings...]: sets pass_cpu (ms), peak_rss (KiB) and handshakes.
run() {
    local label=$1; shift
    bench_cleanup; pids=()
    bench_services
    rm -f "$BENCH_DIR/daemon.fifo"; mkfifo "$BENCH_DIR/daemon.fifo"
    env INFLUX_TOKEN=bench KWHARVEST_MQTT_HOST=localhost KWHARVEST_INFLUX_HOST=localhost "$@" \
        stdbuf -oL "$BENCH_BUILD/kwharvest" > "$BENCH_DIR/daemon.fifo" 2>&1 & daemon=$!; pids+=($daemon)
    exec 9< "$BENCH_DIR/daemon.fifo"
    local seen=0 last=0 line
    : > "$BENCH_DIR/pass.cpu"
    : > "$BENCH_DIR/daemon.out"
    while IFS= read -r -u 9 line; do
        echo "$line" >> "$BENCH_DIR/daemon.out"
        [ "$line" = "$pass_end" ] || continue
        sleep 1.5 # the inverter batch is posted, the daemon rests
        read_cpu $daemon
        seen=$((seen + 1))
        # The first pass fills the meter's buffers and makes the connections.
        [ $seen -lt 2 ] || echo $(((cpu_ns - last) / 1000)) >> "$BENCH_DIR/pass.cpu"
        last=$cpu_ns
        [ $seen -le "$passes" ] || break
    done
    exec 9<&-
    peak_rss=$(awk '/VmHWM/ {print $2}' /proc/$daemon/status)
    anon_rss=$(awk '/RssAnon/ {print $2}' /proc/$daemon/status)
    file_rss=$(awk '/RssFile/ {print $2}' /proc/$daemon/status)
    kill $daemon
    pass_cpu=$(awk '{ printf "%.2f\n", $1 / 1000 }' "$BENCH_DIR/pass.cpu" | median)
    if grep -q "TLS with the\|does not verify" "$BENCH_DIR/daemon.out"; then
        echo "bench: $label: TLS failed:" >&2
        grep "TLS with the\|does not verify" "$BENCH_DIR/daemon.out" >&2
        exit 1
    fi
    printf "  %-10s normal pass CPU %6s ms (median of %d passes), peak RSS %d KiB (at the end: %d KiB heap\n" \
        "$label:" "$pass_cpu" "$(wc -l < "$BENCH_DIR/pass.cpu")" "$peak_rss" "$anon_rss"
    printf "  %-10s and stacks, %d KiB pages of files, mostly library code)\n" "" "$file_rss"
}

echo "kwharvest over TLS on $(nproc) cores, simulator answering at once"
run plain
plain_cpu=$pass_cpu plain_rss=$peak_rss plain_anon=$anon_rss plain_file=$file_rss
# The library floor: the same libraries in an empty program, plain and over TLS
# (libmosquitto's own, to the same TLS broker).
bench_floor_rss
base_plain=$base_rss
instr_plain=$(instructions plain "$BENCH_BUILD/kwharvest")
post_plain=$("$BENCH_BUILD/kwharvest-bench-tls-post" plain $BENCH_INFLUX_PORT $posts)

BENCH_TLS=1
tls_settings=(KWHARVEST_MQTT_TLS=1 KWHARVEST_MQTT_CAFILE="$BENCH_DIR/pki/ca.crt"
              KWHARVEST_INFLUX_TLS=1 KWHARVEST_INFLUX_CAFILE="$BENCH_DIR/pki/ca.crt")
run TLS "${tls_settings[@]}"
tls_cpu=$pass_cpu tls_rss=$peak_rss tls_anon=$anon_rss tls_file=$file_rss
bench_floor_rss "$BENCH_DIR/pki/ca.crt"
base_tls=$base_rss
instr_tls=$(instructions TLS "$BENCH_BUILD/kwharvest" "${tls_settings[@]}")
instr_baseline=
if [ -n "$baseline" ]; then
    bench_baseline_build "$baseline"
    instr_baseline=$(instructions "TLS at $baseline" build/bench-baseline/kwharvest "${tls_settings[@]}")
fi
post_tls=$("$BENCH_BUILD/kwharvest-bench-tls-post" tls $BENCH_INFLUX_PORT $posts "$BENCH_DIR/pki/ca.crt")
unset BENCH_TLS

echo "  instructions per normal pass (all threads):"
printf '%s\n' "$instr_plain" "$instr_tls" ${instr_baseline:+"$instr_baseline"}
awk -v p="$plain_cpu" -v t="$tls_cpu" 'BEGIN {
    printf "  TLS adds %.2f ms a pass (two connections to the store a pass; the broker keeps its one);\n", t - p
    printf "  the rest of the pass costs %.2f ms.\n", p }'
echo "  CPU per post to the store (median of $posts, in process; a pass makes two, the second resumed):"
printf '%s\n' "$post_plain" "$post_tls" | sed 's/^/    /'
printf "  peak RSS: plain %d KiB, TLS %d KiB; library floor %d KiB plain, %d KiB with TLS\n" \
    "$plain_rss" "$tls_rss" "$base_plain" "$base_tls"
printf "  daemon over its floor: plain %+d KiB, TLS %+d KiB (target within 2048); TLS over the plain floor %+d KiB\n" \
    $((plain_rss - base_plain)) $((tls_rss - base_tls)) $((tls_rss - base_plain))
printf "  of what TLS adds to the daemon: heap and stacks %+d KiB, pages of files %+d KiB (libcrypto's and\n" \
    $((tls_anon - plain_anon)) $((tls_file - plain_file))
echo "  libssl's code, shared with every other process on the board that uses OpenSSL, mosquitto among them)"
