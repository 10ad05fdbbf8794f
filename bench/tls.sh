#!/usr/bin/env bash
# What TLS to both peers costs: the daemon against the simulator, mosquitto
# and victoria-metrics on loopback, once plain and once with TLS to both (a
# CA of the bench's own). Prints, for each, the CPU time per normal pass
# (median over the passes, all threads), the TLS handshakes to the store per
# pass, and the peak RSS beside that of an empty program with the same
# libraries (the library floor).
#   bench/tls.sh [normal passes, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
passes=${1:-8}
trap bench_cleanup EXIT
bench_build 3600
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target kwharvest-bench-rss-baseline >/dev/null
pass_end="SUN2K: Waiting 1000 ms before the next ORNO cycle"

cpu_ns=0
read_cpu() { # total CPU of all the daemon's threads, in ns, into cpu_ns
    local t a s=0
    for t in /proc/$1/task/*/schedstat; do
        read -r a _ < "$t" 2>/dev/null || a=0
        s=$((s + a))
    done
    cpu_ns=$s
}
median() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'; }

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
BENCH_TLS=1
run TLS KWHARVEST_MQTT_TLS=1 KWHARVEST_MQTT_CAFILE="$BENCH_DIR/pki/ca.crt" \
    KWHARVEST_INFLUX_TLS=1 KWHARVEST_INFLUX_CAFILE="$BENCH_DIR/pki/ca.crt"
tls_cpu=$pass_cpu tls_rss=$peak_rss tls_anon=$anon_rss tls_file=$file_rss
unset BENCH_TLS

"$BENCH_BUILD/kwharvest-bench-rss-baseline" $BENCH_MQTT_PORT & base=$!; pids+=($base)
sleep 1.5
base_rss=$(awk '/VmHWM/ {print $2}' /proc/$base/status)

posts=2 # a meter batch and an inverter batch: one connection, and so one handshake, each
awk -v p="$plain_cpu" -v t="$tls_cpu" -v n=$posts 'BEGIN {
    printf "  TLS adds %.2f ms a pass: %.2f ms for each of the %d handshakes to the store (the broker keeps\n", t - p, (t - p) / n, n
    printf "  its one connection); the rest of the pass costs %.2f ms.\n", p }'
printf "  peak RSS: plain %d KiB, TLS %d KiB, library floor %d KiB: TLS %+d KiB over it (target within 2048)\n" \
    "$plain_rss" "$tls_rss" "$base_rss" $((tls_rss - base_rss))
printf "  of what TLS adds: heap and stacks %+d KiB, pages of files %+d KiB (libcrypto's and libssl's code,\n" \
    $((tls_anon - plain_anon)) $((tls_file - plain_file))
echo "  shared with every other process on the board that uses OpenSSL, mosquitto among them)"

