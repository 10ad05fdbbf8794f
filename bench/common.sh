# Shared by the benchmark scripts: a daemon build pointed at a simulator in
# /tmp/kwharvest-bench and at a broker and store on loopback test ports.
BENCH_DIR=/tmp/kwharvest-bench
BENCH_MQTT_PORT=41993
BENCH_INFLUX_PORT=45993
BENCH_BUILD=build/bench
pids=()

bench_build() {
    local window=$1
    tools/install-deps.sh
    cmake -S . -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DKWHARVEST_BUILD_TESTS=ON \
        -DKWHARVEST_SERIAL_DEVICE="$BENCH_DIR/ttyUSB0" -DKWHARVEST_MQTT_PORT=$BENCH_MQTT_PORT \
        -DKWHARVEST_INFLUX_PORT=$BENCH_INFLUX_PORT -DKWHARVEST_FAST_WINDOW_S="$window" >/dev/null
    cmake --build "$BENCH_BUILD" -j "$(nproc)" --target kwharvest kwharvest-sim >/dev/null
}

# bench_baseline_build REV: REV's daemon, built like this one in a worktree of
# its own, at build/bench-baseline/kwharvest (the caller removes the worktree
# build/bench-baseline-src when it ends).
bench_baseline_build() {
    git worktree add --force --detach build/bench-baseline-src "$1" >/dev/null 2>&1
    cmake -S build/bench-baseline-src -B build/bench-baseline -DCMAKE_BUILD_TYPE=Release -DKWHARVEST_BUILD_TESTS=OFF \
        -DKWHARVEST_SERIAL_DEVICE="$BENCH_DIR/ttyUSB0" -DKWHARVEST_MQTT_PORT=$BENCH_MQTT_PORT \
        -DKWHARVEST_INFLUX_PORT=$BENCH_INFLUX_PORT -DKWHARVEST_FAST_WINDOW_S=3600 >/dev/null
    cmake --build build/bench-baseline -j "$(nproc)" --target kwharvest >/dev/null
}

bench_cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# The scripts' exit trap: the services stop, a baseline worktree goes.
bench_exit() {
    bench_cleanup
    [ ! -d build/bench-baseline-src ] || git worktree remove --force build/bench-baseline-src 2>/dev/null || true
}

# bench_services [sim options...]: broker, store and simulator; the
# simulator reads its commands from the fifo $BENCH_DIR/sim.in.
bench_services() {
    rm -rf "$BENCH_DIR" && mkdir -p "$BENCH_DIR"
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n' $BENCH_MQTT_PORT > "$BENCH_DIR/mosquitto.conf"
    local store_tls=()
    if [ -n "${BENCH_TLS:-}" ]; then # both peers over TLS, with a CA of the bench's own
        bench_pki "$BENCH_DIR/pki"
        printf 'certfile %s\nkeyfile %s\n' "$BENCH_DIR/pki/server.crt" "$BENCH_DIR/pki/server.key" >> "$BENCH_DIR/mosquitto.conf"
        store_tls=(-tls -tlsCertFile="$BENCH_DIR/pki/server.crt" -tlsKeyFile="$BENCH_DIR/pki/server.key")
    fi
    mosquitto -c "$BENCH_DIR/mosquitto.conf" >/dev/null 2>&1 & pids+=($!)
    victoria-metrics -httpListenAddr=127.0.0.1:$BENCH_INFLUX_PORT -storageDataPath="$BENCH_DIR/vm" \
        -retentionPeriod=100y -loggerLevel=ERROR "${store_tls[@]}" >/dev/null 2>&1 & pids+=($!)
    mkfifo "$BENCH_DIR/sim.in"
    "$BENCH_BUILD/kwharvest-sim" --link "$BENCH_DIR/ttyUSB0" --log /dev/null "$@" \
        < "$BENCH_DIR/sim.in" > "$BENCH_DIR/sim.out" & pids+=($!)
    exec 7> "$BENCH_DIR/sim.in" # keeps the simulator's input open
    for _ in $(seq 100); do
        [ -e "$BENCH_DIR/ttyUSB0" ] && (: > /dev/tcp/127.0.0.1/$BENCH_MQTT_PORT) 2>/dev/null && break
        sleep 0.1
    done
}

sim_cmd() { echo "$*" >&7; }

cpu_ns=0
read_cpu() { # total CPU of all the daemon's threads, in ns, into cpu_ns (no subshell)
    local t a s=0
    for t in /proc/$1/task/*/schedstat; do
        read -r a _ < "$t" 2>/dev/null || a=0
        s=$((s + a))
    done
    cpu_ns=$s
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "n/a"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'; }

# bench_floor_rss [CA file]: the peak RSS (KiB) of the library floor, an empty
# program with the daemon's libraries and MQTT thread, connected to the broker
# (over TLS with a CA file), into base_rss.
bench_floor_rss() {
    "$BENCH_BUILD/kwharvest-bench-rss-baseline" $BENCH_MQTT_PORT "$@" & local base=$!; pids+=($base)
    sleep 1.5
    base_rss=$(awk '/VmHWM/ {print $2}' /proc/$base/status)
    kill $base
}

# bench_pki DIR: a CA (DIR/ca.crt) and a certificate from it for localhost
# and 127.0.0.1 (DIR/server.crt, DIR/server.key, readable by mosquitto).
bench_pki() {
    local d=$1 ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    mkdir -p "$d" && chmod 755 "$d"
    openssl req -x509 "${ec[@]}" -keyout "$d/ca.key" -out "$d/ca.crt" -days 30 -subj "/CN=kwharvest bench CA" 2>/dev/null
    openssl req "${ec[@]}" -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 30 \
        -extfile "$d/server.ext" -out "$d/server.crt" 2>/dev/null
    chmod 644 "$d/server.key"
}

# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
