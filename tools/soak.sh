#!/usr/bin/env bash
# Soak: the test daemon built with AddressSanitizer and UndefinedBehaviorSanitizer
# runs for a while against the simulator, a broker and a store while faults come
# and go: a silent meter, exception replies, NaN and out-of-range values, voltage
# steps (fast episodes), a broker restart, a store that is down or hangs.
# It reports how long it ran, the passes and fast cycles, the descriptor count
# and memory over time, and every sanitizer report; it fails on any report or
# on growth.
#
#   tools/soak.sh [--minutes N]     (default 10)
#   tools/soak.sh --valgrind        memcheck: leaks after 3 passes and after 6 must be equal
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=10
valgrind=0
while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) minutes=$2; shift 2 ;;
        --valgrind) valgrind=1; shift ;;
        *) echo "soak: unknown argument $1" >&2; exit 2 ;;
    esac
done

tools/install-deps.sh
[ $valgrind -eq 0 ] || command -v valgrind >/dev/null || apt-get install -y -q valgrind >/dev/null
cmake --preset test -DKWHARVEST_ARM64_TESTD= >/dev/null
cmake --build --preset test -j "$(nproc)" --target kwharvest-testd kwharvest-testd-asan kwharvest-sim >/dev/null

build=build/test
dir=$build/testd-run
work=$(mktemp -d /tmp/kwharvest-soak-XXXXXX)
mkdir -p "$dir"
rm -f "$dir/ttyUSB0"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

printf 'listener 41883 127.0.0.1\nallow_anonymous true\n' > "$work/mosquitto.conf"
start_broker() { mosquitto -c "$work/mosquitto.conf" > /dev/null 2>&1 & broker=$!; pids+=($broker); }
start_store() {
    victoria-metrics -httpListenAddr=127.0.0.1:45086 -storageDataPath="$work/store" -retentionPeriod=100y \
        -loggerLevel=ERROR > /dev/null 2>&1 & store=$!; pids+=($store)
}
start_broker
start_store
# A fresh simulator for each daemon: a daemon killed inside a cycle leaves the
# pseudo terminal configured, and glibc then refuses the next even-parity
# setting on it (a pty keeps no parity; a real adapter does).
start_sim() {
    [ -z "${sim_pid:-}" ] || { kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; exec 7>&-; }
    rm -f "$work/sim.in" "$dir/ttyUSB0"
    mkfifo "$work/sim.in"
    $build/kwharvest-sim --link "$dir/ttyUSB0" --log /dev/null < "$work/sim.in" > /dev/null & sim_pid=$!; pids+=($sim_pid)
    exec 7> "$work/sim.in"
    for _ in $(seq 100); do
        [ -e "$dir/ttyUSB0" ] && (: > /dev/tcp/127.0.0.1/41883) 2>/dev/null && (: > /dev/tcp/127.0.0.1/45086) 2>/dev/null && break
        sleep 0.1
    done
}
sim() { echo "$*" >&7; }
start_sim

if [ $valgrind -eq 1 ]; then
    lost() {
        local passes=$1 log=$work/valgrind-$1.log out=$work/daemon-$1.out
        valgrind --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite --log-file="$log" \
            $build/kwharvest-testd > "$out" 2>&1 & local v=$!
        until [ "$(grep -c 'SUN2K: Waiting 1000 ms' "$out" 2>/dev/null || true)" -ge "$passes" ]; do sleep 1; done
        sleep 2
        kill $v; wait $v 2>/dev/null || true
        local definite errors
        definite=$(grep -oE 'definitely lost: [0-9,]+ bytes' "$log" | grep -oE '[0-9,]+' | tr -d , || echo 0)
        errors=$(grep -oE 'ERROR SUMMARY: [0-9]+' "$log" | grep -oE '[0-9]+$')
        echo "valgrind: $passes passes: definitely lost ${definite:-0} bytes, ${errors:-?} errors ($log)" >&2
        echo "${definite:-0} ${errors:-0}"
    }
    read -r lost3 errors3 < <(lost 3)
    start_sim
    read -r lost6 errors6 < <(lost 6)
    if [ "$lost3" = "$lost6" ] && [ "$errors3" = 0 ] && [ "$errors6" = 0 ]; then
        echo "soak (valgrind): no leak grows with passes, no memcheck error"
        exit 0
    fi
    echo "soak (valgrind): leaks or errors grow with passes" >&2
    exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:verify_asan_link_order=0:log_path=$work/asan
export UBSAN_OPTIONS=print_stacktrace=1:log_path=$work/ubsan
faults=("meter silent" "inverter exceptions" "NaN voltages" "current out of range" "voltage step"
        "broker restart" "store down" "store hangs")

# run_phase NAME BINARY SECONDS: runs the daemon with faults coming and going,
# sampling descriptors and RSS once a step into $work/NAME.samples.
run_phase() {
    local name=$1 binary=$2 seconds=$3
    start_sim
    INFLUX_TOKEN=t stdbuf -oL "$binary" > "$work/$name.out" 2>&1 & daemon=$!; pids+=($daemon)
    local start=$SECONDS step=0
    : > "$work/$name.samples"
    while [ $((SECONDS - start)) -lt "$seconds" ] && kill -0 $daemon 2>/dev/null; do
        local fault=${faults[$((step % ${#faults[@]}))]}
        # Undo the previous step's lasting faults.
        sim "clear"; sim "float 2 14 230.1 229.9 231.0"; sim "float 2 22 1.5"
        kill -CONT $store 2>/dev/null || true
        kill -0 $store 2>/dev/null || start_store
        case "$fault" in
            "meter silent") sim "fault silent 5 2" ;;
            "inverter exceptions") sim "fault exception 176 3" ;;
            "NaN voltages") sim "float 2 14 nan" ;;
            "current out of range") sim "float 2 22 99" ;;
            "voltage step") sim "float 2 14 255" ;;
            "broker restart") kill $broker; wait $broker 2>/dev/null || true; sleep 1; start_broker ;;
            "store down") kill $store; wait $store 2>/dev/null || true ;;
            "store hangs") kill -STOP $store ;;
        esac
        sleep 7
        echo "$((SECONDS - start)) $(ls /proc/$daemon/fd 2>/dev/null | wc -l) \
$(awk '/VmRSS/ {print $2}' /proc/$daemon/status 2>/dev/null || echo 0) $fault" >> "$work/$name.samples"
        step=$((step + 1))
    done
    alive=1
    kill -0 $daemon 2>/dev/null || alive=0
    kill $daemon 2>/dev/null || true
    wait $daemon 2>/dev/null || true
    local passes fast
    passes=$(grep -c '^ORNO: Voltages:\|^ORNO: First run' "$work/$name.out" || true)
    fast=$(grep -c '^ORNO: Fast voltage reading mode active' "$work/$name.out" || true)
    echo "soak: $name: ran $((SECONDS - start)) s, $passes normal passes, $fast fast cycles, $step fault steps, alive at the end: $([ $alive -eq 1 ] && echo yes || echo no)"
    [ $alive -eq 1 ] || status=1
    # A sample can fall while a cycle holds the serial device or a socket open,
    # so growth is judged by the highest figures of each half (after a warm-up).
    read -r fd_first fd_second rss_first rss_second < <(awk 'NR > 3 { n++; fd[n] = $2; rss[n] = $3 }
        END { h = int(n / 2); for (i = 1; i <= n; i++) { if (i <= h) { if (fd[i] > f1) f1 = fd[i]; if (rss[i] > r1) r1 = rss[i] }
              else { if (fd[i] > f2) f2 = fd[i]; if (rss[i] > r2) r2 = rss[i] } } print f1 + 0, f2 + 0, r1 + 0, r2 + 0 }' "$work/$name.samples")
    echo "soak: $name: descriptors at most $fd_first then $fd_second; RSS at most $rss_first KiB then $rss_second KiB"
    [ "$fd_second" -le "$fd_first" ] || { echo "soak: $name: descriptors grow" >&2; status=1; }
    if [ "$name" = plain ] && [ $((rss_second - rss_first)) -gt 64 ]; then
        echo "soak: plain: memory grows" >&2
        status=1
    fi
}

status=0
half=$((minutes * 30))
# Sanitizers first (their own allocator and quarantine make RSS meaningless),
# then the plain daemon for descriptor and memory growth.
run_phase asan $build/kwharvest-testd-asan $half
run_phase plain $build/kwharvest-testd $half
reports=$(cat "$work"/asan* "$work"/ubsan* 2>/dev/null | grep -c 'ERROR\|runtime error' || true)
reports=$((reports + $(grep -c 'Sanitizer\|runtime error:' "$work/asan.out" || true)))
echo "soak: sanitizer reports: $reports (logs and samples in $work)"
[ "$reports" -eq 0 ] || status=1
[ $status -eq 0 ] && echo "soak: clean" || echo "soak: FAILED" >&2
exit $status
