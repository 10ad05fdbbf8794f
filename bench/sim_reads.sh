#!/usr/bin/env bash
# Does the simulator answer within the daemon's 2.5 ms byte timeout every time?
# Prints failures and answer times over N reads (default 1000) of the test build.
set -euo pipefail
cd "$(dirname "$0")/.."
reads=${1:-1000}
build=build/test
[ -x $build/kwharvest-bench-sim-reads ] || { cmake --preset test >/dev/null; cmake --build --preset test -j "$(nproc)"; }
dir=$(mktemp -d)
trap 'kill $sim 2>/dev/null; rm -rf "$dir"' EXIT
$build/kwharvest-sim --link "$dir/tty" --log /dev/null < /dev/null > "$dir/sim.out" &
sim=$!
for _ in $(seq 50); do [ -e "$dir/tty" ] && break; sleep 0.1; done
$build/kwharvest-bench-sim-reads "$dir/tty" "$reads"
