#!/usr/bin/env bash
# The whole of kwharvest on one machine, without hardware: the device
# simulator plays a house with a meter and a solar inverter, mosquitto and
# victoria-metrics run on loopback, and the daemon polls, publishes and
# writes. What arrives on MQTT is shown as it arrives. Its noon: L1 rises
# over 253 V long enough for the generator rule's event, the inverter trips
# and comes back, and the voltage quality report shows both.
#
#   tools/demo.sh [--seconds N] [--keep-store]
#
# Without --seconds it runs until Ctrl-C (the scenario takes about 110 s).
# --keep-store leaves the store running afterwards so its web page can still
# be browsed.
# It builds with as many jobs as there are cores, or CMAKE_BUILD_PARALLEL_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=0
keep_store=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        --keep-store) keep_store=1; shift ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
        *) echo "demo: unknown argument $1" >&2; exit 2 ;;
    esac
done

DEMO_DIR=/tmp/kwharvest-demo
MQTT_PORT=18830
STORE_PORT=18086
WINDOW_S=20
# The voltage quality's intervals and week, short enough for a short run to
# show some.
QUALITY_S=15
BUILD=build/demo

tools/install-deps.sh
echo "demo: building the daemon for the demo (device $DEMO_DIR/ttyUSB0, broker :$MQTT_PORT, store :$STORE_PORT)"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKWHARVEST_BUILD_TESTS=ON \
    -DKWHARVEST_SERIAL_DEVICE="$DEMO_DIR/ttyUSB0" -DKWHARVEST_MQTT_PORT=$MQTT_PORT \
    -DKWHARVEST_INFLUX_PORT=$STORE_PORT -DKWHARVEST_FAST_WINDOW_S=$WINDOW_S \
    -DKWHARVEST_QUALITY_INTERVAL_S=$QUALITY_S -DKWHARVEST_QUALITY_WEEK_S=$((QUALITY_S * 8)) >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, cmake's own, holds the jobs down on a shared machine.
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kwharvest kwharvest-sim >/dev/null

# A leftover of an earlier run that was killed hard.
if [ -f "$DEMO_DIR/pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done < "$DEMO_DIR/pids"
fi
rm -rf "$DEMO_DIR"
mkdir -p "$DEMO_DIR"

pids=()
store_pid=
started() { pids+=("$1"); echo "$1" >> "$DEMO_DIR/pids"; }

port_open() { (: > "/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in $MQTT_PORT $STORE_PORT; do
    if port_open $port; then
        echo "demo: port $port is taken; stop what listens there first" >&2
        exit 1
    fi
done

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' $MQTT_PORT > "$DEMO_DIR/mosquitto.conf"
mosquitto -c "$DEMO_DIR/mosquitto.conf" > "$DEMO_DIR/mosquitto.log" 2>&1 &
started $!
victoria-metrics -httpListenAddr=127.0.0.1:$STORE_PORT -storageDataPath="$DEMO_DIR/store" \
    -retentionPeriod=100y -loggerLevel=ERROR > "$DEMO_DIR/store.log" 2>&1 &
store_pid=$!
started $store_pid
mkfifo "$DEMO_DIR/sim.in"
"$BUILD/kwharvest-sim" --link "$DEMO_DIR/ttyUSB0" --demo --noon --pace --log "$DEMO_DIR/sim.log" \
    < "$DEMO_DIR/sim.in" > "$DEMO_DIR/sim.out" &
started $!
exec 7> "$DEMO_DIR/sim.in"

for _ in $(seq 100); do
    port_open $MQTT_PORT && port_open $STORE_PORT && [ -e "$DEMO_DIR/ttyUSB0" ] && break
    sleep 0.1
done

: > "$DEMO_DIR/mqtt.log" # there before tail looks for it
mosquitto_sub -p $MQTT_PORT -h 127.0.0.1 -v -t '/energy/#' > "$DEMO_DIR/mqtt.log" &
started $!
tail -n +1 -f "$DEMO_DIR/mqtt.log" | sed -u 's/^/MQTT  /' &
started $!
# Line-buffered: the daemon keeps the C library's block buffering when its
# output is not a terminal. The clock is trusted as it is: a development
# machine has no real-time clock and its kernel may call its clock
# unsynchronized, so "auto" or "wait" would hold every point.
# The state directory holds the week's state and its record beside the spool.
mkdir -p "$DEMO_DIR/state"
KWHARVEST_CLOCK=trust KWHARVEST_VOLTAGE_QUALITY=1 KWHARVEST_SPOOL_DIR="$DEMO_DIR/state" INFLUX_TOKEN=demo \
    stdbuf -oL "$BUILD/kwharvest" > "$DEMO_DIR/daemon.log" 2>&1 &
daemon_pid=$!
started $daemon_pid

echo "demo: running; the daemon's own log is $DEMO_DIR/daemon.log"
echo "demo: the store's web page: http://127.0.0.1:$STORE_PORT/vmui (try the query {device=\"orno\"})"
[ "$seconds" -gt 0 ] && echo "demo: stopping after $seconds s (Ctrl-C stops earlier)"

summary() {
    trap - INT TERM EXIT
    # The daemon first, while the broker and the store still listen: its last
    # words (offline, the last health object) reach them and are shown.
    if kill -0 "$daemon_pid" 2>/dev/null; then
        kill "$daemon_pid" 2>/dev/null || true
        # Ended once it is gone or a zombie (kill -0 still reaches a zombie).
        for _ in $(seq 100); do
            case "$(ps -o stat= -p "$daemon_pid" 2>/dev/null || true)" in "" | Z*) break ;; esac
            sleep 0.1
        done
        kill -KILL "$daemon_pid" 2>/dev/null || true # only if it hangs
        wait "$daemon_pid" 2>/dev/null || true
    fi
    sleep 1
    local store_alive=0
    kill -0 "$store_pid" 2>/dev/null && store_alive=1
    local series="?" points="?"
    if [ $store_alive -eq 1 ]; then
        curl -s "http://127.0.0.1:$STORE_PORT/internal/force_flush" >/dev/null || true
        sleep 1
        local export
        export=$(curl -s "http://127.0.0.1:$STORE_PORT/api/v1/export" --data-urlencode 'match[]={__name__=~".+"}' -d start=0 || true)
        series=$(printf '%s\n' "$export" | grep -c '"metric"' || true)
        points=$(printf '%s\n' "$export" | grep -o '"timestamps":\[[^]]*\]' | tr ',' '\n' | grep -c '[0-9]' || true)
        tools/voltage-report --store "http://127.0.0.1:$STORE_PORT" --start -1d \
            --image "$DEMO_DIR/voltage-report.png" --table "$DEMO_DIR/voltage-report.csv" \
            > "$DEMO_DIR/voltage-report.log" 2>&1 || true
    fi
    # The same from the daemon's own week files, where it writes them.
    if ls "$DEMO_DIR"/state/voltage-*.csv >/dev/null 2>&1; then
        tools/voltage-report --dir "$DEMO_DIR/state" --start -1d \
            --image "$DEMO_DIR/voltage-files.png" --table "$DEMO_DIR/voltage-files.csv" \
            > "$DEMO_DIR/voltage-files.log" 2>&1 || true
    fi
    for p in "${pids[@]}"; do
        if [ "$p" = "$store_pid" ] && [ $keep_store -eq 1 ]; then continue; fi
        kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    echo
    echo "==== kwharvest demo summary ===="
    echo "MQTT messages per topic:"
    awk '{print $1}' "$DEMO_DIR/mqtt.log" | sort | uniq -c | sed 's/^/  /'
    echo "fast voltage episodes seen: $(grep -c '^/energy/orno/fluct on' "$DEMO_DIR/mqtt.log" || true)"
    echo "voltage quality: $(grep -c '^QUALITY: Moving mean' "$DEMO_DIR/daemon.log" || true) limit events," \
        "$(grep -c '^QUALITY: Inverter stopped' "$DEMO_DIR/daemon.log" || true) inverter trips"
    echo "store: $series series, $points points"
    echo "daemon log: $DEMO_DIR/daemon.log   simulator requests: $DEMO_DIR/sim.log"
    if [ $keep_store -eq 1 ]; then
        echo "the store still runs: http://127.0.0.1:$STORE_PORT/vmui  (stop it with: kill $store_pid)"
    else
        echo "to browse the data afterwards, run again with --keep-store (web page http://127.0.0.1:$STORE_PORT/vmui)"
    fi
    if [ -s "$DEMO_DIR/voltage-report.png" ]; then
        echo "voltage quality report: $DEMO_DIR/voltage-report.png (table $DEMO_DIR/voltage-report.csv)"
    else
        echo "voltage quality report: none yet ($(tail -n 1 "$DEMO_DIR/voltage-report.log" 2>/dev/null))"
    fi
    if [ -s "$DEMO_DIR/voltage-files.png" ]; then
        echo "from the week files: $DEMO_DIR/voltage-files.png (table $DEMO_DIR/voltage-files.csv)"
    fi
    rm -f "$DEMO_DIR/pids"
    [ $keep_store -eq 1 ] && echo "$store_pid" > "$DEMO_DIR/pids"
    exit 0
}
trap summary INT TERM EXIT

# A voltage step a little into the run, so that a fast episode shows; then
# noon: L1 near 257 V for 50 s, so that its moving mean passes 253 V, and
# the inverter trips on it for 25 s.
( sleep 12; echo "step 15" >&7; sleep 23; echo "surge 1 257 50" >&7; sleep 22; echo "trip 25" >&7 ) &
started $!
echo "demo: at 35 s L1 rises over 253 V and at 57 s the inverter trips; let it run to about 110 s"

if [ "$seconds" -gt 0 ]; then
    end=$((SECONDS + seconds))
    while [ $SECONDS -lt $end ] && kill -0 $daemon_pid 2>/dev/null; do sleep 1; done
else
    while kill -0 $daemon_pid 2>/dev/null; do sleep 1; done
fi
if ! kill -0 $daemon_pid 2>/dev/null; then
    echo "demo: the daemon ended; the end of its log:" >&2
    tail -n 5 "$DEMO_DIR/daemon.log" >&2
fi
