#!/usr/bin/env bash
# Many houses, one store and one broker: N houses, each a release daemon with
# its own simulator (at the pace of a 9600 baud line) on its own pseudo
# terminal, its own house tag and its own discovery node id, all writing to
# one mosquitto and one victoria-metrics. The store is stopped for two
# minutes in the middle of the run. Then a ramp of fleets of 1, 2, 4, ...
# houses finds how many this machine carries before a house's pass period
# stretches by more than 10 %.
#   bench/fleet.sh [houses, default 10] [minutes, default 6]
#   KWHARVEST_FLEET_RAMP_MAX=N: the largest fleet of the ramp (default 128; 0 leaves the ramp out)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
houses=${1:-10}
minutes=${2:-6}
ramp_max=${KWHARVEST_FLEET_RAMP_MAX:-128}
[ "$minutes" -ge 4 ] || { echo "bench/fleet.sh: at least 4 minutes (the store is away for 2 in the middle)" >&2; exit 1; }
trap bench_exit EXIT
bench_build 3600
FLEET=$BENCH_DIR-fleet
outage_s=120

start_services() {
    rm -rf "$BENCH_DIR" "$FLEET" && mkdir -p "$BENCH_DIR" "$FLEET"
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n' $BENCH_MQTT_PORT \
        > "$BENCH_DIR/mosquitto.conf"
    mosquitto -c "$BENCH_DIR/mosquitto.conf" >/dev/null 2>&1 & pids+=($!)
    start_store
}

# One point per series and second, as InfluxDB keeps it: a batch replayed
# after a lost reply writes nothing new.
start_store() {
    victoria-metrics -httpListenAddr=127.0.0.1:$BENCH_INFLUX_PORT -storageDataPath="$BENCH_DIR/vm" \
        -retentionPeriod=100y -dedup.minScrapeInterval=1ms -loggerLevel=ERROR >/dev/null 2>&1 &
    store_pid=$!; pids+=($store_pid)
    for _ in $(seq 100); do (: > /dev/tcp/127.0.0.1/$BENCH_INFLUX_PORT) 2>/dev/null && return; sleep 0.1; done
}

house_name() { printf 'h%04d' "$1"; }

# start_house N: its simulator and its daemon, in $FLEET/<name>.
start_house() {
    local name; name=$(house_name "$1")
    local d=$FLEET/$name
    mkdir -p "$d/spool"
    "$BENCH_BUILD/kwharvest-sim" --link "$d/tty" --pace --log "$d/sim.log" < /dev/null > /dev/null 2>&1 & pids+=($!)
    for _ in $(seq 50); do [ -e "$d/tty" ] && break; sleep 0.1; done
    env INFLUX_TOKEN=bench KWHARVEST_SERIAL_DEVICE="$d/tty" KWHARVEST_INFLUX_TAGS="house=$name,site=bench" \
        KWHARVEST_HA_DISCOVERY=homeassistant KWHARVEST_HA_NODE_ID="$name" KWHARVEST_SPOOL_DIR="$d/spool" \
        stdbuf -oL "$BENCH_BUILD/kwharvest" --log > "$d/out" 2> "$d/err" &
    echo $! > "$d/pid"; pids+=($(cat "$d/pid"))
}

stop_houses() {
    local f
    for f in "$FLEET"/h*/pid; do kill "$(cat "$f")" 2>/dev/null || true; done
    pkill -f "kwharvest-sim --link $FLEET/" 2>/dev/null || true
    sleep 0.5
}

# The store's write requests so far; restarts add up (the counter starts at 0 anew).
requests_seen=0 requests_base=0 requests_last=0
store_requests() {
    local now
    now=$(curl -s "http://127.0.0.1:$BENCH_INFLUX_PORT/metrics" 2>/dev/null |
        awk '/^vm_http_requests_total\{path="\/influx\/write"/ { print $NF }')
    now=${now:-0}
    if [ "$now" -lt "$requests_last" ]; then requests_base=$((requests_base + requests_last)); fi
    requests_last=$now
    requests_seen=$((requests_base + now))
}

# median_period FILES...: the median time between meter voltage reads in the
# simulators' logs, seconds, from the given log lines on (after warm-up).
median_period() {
    local from=$1; shift
    for f in "$@"; do
        awk -v from="$from" '/slave=2 fn=3 addr=14 nb=6/ {
            split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
            if (s >= from) { if (last != "") print s - last; last = s } }' "$f"
    done | median
}
clock_of_day() { date +%H:%M:%S.%N | awk -F: '{ print $1 * 3600 + $2 * 60 + $3 }'; }

echo "fleet: $houses houses for $minutes minutes, the store away for ${outage_s} s in the middle"
start_services
sub_log=$BENCH_DIR/mqtt.log
mosquitto_sub -p $BENCH_MQTT_PORT -t '/energy/#' -v > "$sub_log" 2>/dev/null & pids+=($!)
for n in $(seq "$houses"); do start_house "$n"; done
t0=$(date +%s)
total_s=$((minutes * 60))
stop_at=$(((total_s - outage_s) / 2))
back_at=$((stop_at + outage_s))
samples=$BENCH_DIR/requests.txt
: > "$samples"
phase=before # before, away, back
while :; do
    now=$(($(date +%s) - t0))
    [ "$now" -lt "$total_s" ] || break
    if [ "$phase" = before ] && [ "$now" -ge "$stop_at" ]; then
        store_requests; echo "$now $requests_seen" >> "$samples"
        kill "$store_pid"; wait "$store_pid" 2>/dev/null || true; phase=away
        echo "  t=${now}s: store stopped"
    elif [ "$phase" = away ] && [ "$now" -ge "$back_at" ]; then
        start_store; phase=back
        echo "  t=${now}s: store back"
    fi
    if [ "$phase" != away ]; then store_requests; echo "$now $requests_seen" >> "$samples"; fi
    sleep 5
done
end_clock=$(date +%s)
# Per house: CPU and peak RSS while it still runs.
: > "$BENCH_DIR/usage.txt"
for d in "$FLEET"/h*; do
    pid=$(cat "$d/pid")
    passes=$(grep -c 'SUN2K: Waiting 1000 ms before the next ORNO cycle' "$d/out" || true)
    echo "$(cpu_ticks "$pid") $(awk '/VmHWM/ {print $2}' "/proc/$pid/status") $passes" >> "$BENCH_DIR/usage.txt"
done
mqtt_messages=$(wc -l < "$sub_log")
stop_houses
sleep 2 # the store takes in what came last

# Points every house meant to write (each distinct line it posted, replays
# included once), and what the store holds of each house, both up to 20 s
# before the end: what came later may be on its way.
cutoff=$((end_clock - 20))
python3 - "$FLEET" "$BENCH_INFLUX_PORT" "$cutoff" > "$BENCH_DIR/points.txt" <<'EOF'
import json, os, sys, urllib.request
fleet, port, cutoff = sys.argv[1], sys.argv[2], int(sys.argv[3])
for name in sorted(os.listdir(fleet)):
    lines, in_body, body_bytes = set(), False, 0
    with open(os.path.join(fleet, name, "out"), errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("INFLUX: Sending data: "):
                line, in_body = line[len("INFLUX: Sending data: "):], True
            elif not in_body:
                continue
            if line == "":
                in_body = False
                continue
            body_bytes += len(line) + 1
            if int(line.rsplit(" ", 1)[1]) <= cutoff:
                lines.add(line)
    query = 'match[]={house="%s"}' % name
    url = "http://127.0.0.1:%s/api/v1/export?%s" % (port, urllib.parse.quote(query, safe="=&[]"))
    stored = doubled = 0
    for row in urllib.request.urlopen(url).read().decode().splitlines():
        series = json.loads(row)
        stamps = [t // 1000 for t in series["timestamps"] if t // 1000 <= cutoff]
        stored += len(set(stamps))
        doubled += len(stamps) - len(set(stamps))
    print(name, len(lines), stored, doubled, body_bytes)
EOF

echo "points per house (expected / stored / doubled), least and most over the houses:"
awk 'NR == 1 { emin = emax = $2; smin = smax = $3 }
     { if ($2 < emin) emin = $2; if ($2 > emax) emax = $2; if ($3 < smin) smin = $3; if ($3 > smax) smax = $3
       d += $4; lost += ($2 > $3 ? $2 - $3 : 0) }
     END { printf "  expected %d to %d, stored %d to %d; lost %d, doubled %d in all\n", emin, emax, smin, smax, lost, d }' \
    "$BENCH_DIR/points.txt"
awk -v stop="$stop_at" -v back="$back_at" '
    NR > 1 && $1 > 30 && $1 <= stop { steady += $2 - pr; steady_s += $1 - pt }
    NR > 1 && pt >= back && $1 <= back + 60 { drain += $2 - pr; drain_s += $1 - pt; if (($2 - pr) / ($1 - pt) > peak) peak = ($2 - pr) / ($1 - pt) }
    { pt = $1; pr = $2 }
    END { s = steady / steady_s; d = drain / drain_s
          printf "store requests per second: steady %.2f, the minute after the store came back %.2f (%.2fx), peak 5 s %.2f (%.2fx)\n", s, d, d / s, peak, peak / s }' "$samples"
awk -v hz="$(getconf CLK_TCK)" '{ cpu += $1 / hz; passes += $3; rss[NR] = $2 } END {
    n = NR; for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (rss[j] < rss[i]) { t = rss[i]; rss[i] = rss[j]; rss[j] = t }
    printf "per house: CPU %.2f ms per pass, peak RSS %d KiB (median; %d to %d)\n", cpu * 1000 / passes, rss[int((n + 1) / 2)], rss[1], rss[n] }' "$BENCH_DIR/usage.txt"
run_s=$((end_clock - t0))
awk -v m="$mqtt_messages" -v s="$run_s" -v n="$houses" 'BEGIN { printf "broker: %.1f messages per second (%.2f per house)\n", m / s, m / s / n }'
awk -v s="$run_s" '{ b += $5 } END { printf "store: %.0f bytes of line protocol per second per house (request bodies, replays included)\n", b / s / NR }' \
    "$BENCH_DIR/points.txt"

[ "$ramp_max" -gt 0 ] || exit 0
echo "capacity: fleets of 1, 2, 4, ... houses (at most $ramp_max), 45 s each; a house's pass period"
base=
carried=0
n=1
while [ "$n" -le "$ramp_max" ]; do
    bench_cleanup; pids=()
    start_services
    for i in $(seq "$n"); do start_house "$i"; done
    sleep 15
    from=$(clock_of_day)
    sleep 45
    period=$(median_period "$from" "$FLEET"/h*/sim.log)
    stop_houses
    [ -n "$base" ] || base=$period
    stretch=$(awk -v p="$period" -v b="$base" 'BEGIN { printf "%.1f", (p / b - 1) * 100 }')
    echo "  $n houses: median pass period $period s (+$stretch %)"
    if awk -v p="$period" -v b="$base" 'BEGIN { exit !(p > b * 1.1) }'; then break; fi
    carried=$n
    n=$((n * 2))
done
echo "this machine carries $carried houses within 10 % of a lone house's pass period ($(nproc) cores)"
