#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it holds:
#   tools/check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
listing=$(dpkg-deb -c "$deb")
fail=0
expect() {
    if ! grep -qE "$1" <<< "$listing"; then
        echo "missing from the package: $1" >&2
        fail=1
    fi
}
expect '^-rwxr-xr-x root/root .* \./usr/(local/)?bin/kwharvest$'
expect '^-rw-r--r-- root/root .* \./usr/(local/)?lib/systemd/system/kwharvest\.service$'
expect '^-rw-r--r-- root/root .* \./usr/(local/)?lib/systemd/system/kwharvest-adapter\.target$'
expect '^-rwxr-xr-x root/root .* \./usr/(local/)?lib/systemd/system-generators/kwharvest-generator$'
expect '^-rw------- root/root .* \./etc/kwharvest/kwharvest\.env$'
dpkg-deb -f "$deb" Depends | grep -q libmodbus5 || { echo "no libmodbus5 dependency" >&2; fail=1; }
dpkg-deb -f "$deb" Depends | grep -q libssl3 || { echo "no libssl3 dependency" >&2; fail=1; }
# The service manager's notifications are datagrams the daemon sends itself:
# libsystemd (and the compression and crypto libraries it brings) stays out.
if dpkg-deb -f "$deb" Depends | grep -q libsystemd; then
    echo "the package depends on libsystemd" >&2
    fail=1
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -q conffiles || { echo "no conffiles" >&2; fail=1; }
dpkg-deb -x "$deb" "$out/root"
# An upgrade moves a service enabled by an older package (wanted by
# multi-user.target) to the adapter's target.
dpkg-deb -e "$deb" "$out/control"
if [ -x "$out/control/postinst" ]; then
    service=$(cd "$out/root" && find . -path '*/lib/systemd/system/kwharvest.service' | sed 's/^\.//')
    mkdir -p "$out/root/etc/systemd/system/multi-user.target.wants"
    ln -s "$service" "$out/root/etc/systemd/system/multi-user.target.wants/kwharvest.service"
    DPKG_ROOT=$out/root "$out/control/postinst" configure 0.0.9 >/dev/null 2>&1 || { echo "the postinst failed" >&2; fail=1; }
    [ ! -e "$out/root/etc/systemd/system/multi-user.target.wants/kwharvest.service" ] &&
        [ -L "$out/root/etc/systemd/system/kwharvest-adapter.target.wants/kwharvest.service" ] ||
        { echo "an upgrade leaves the service wanted by multi-user.target" >&2; fail=1; }
    rm -rf "$out/root/etc/systemd"
else
    echo "no executable postinst" >&2
    fail=1
fi
daemon=$(find "$out/root" -path '*/bin/kwharvest')
needed=$(readelf -d "$daemon" | grep NEEDED || true)
grep -q 'libmodbus' <<< "$needed" || { echo "the daemon does not link libmodbus: is readelf right?" >&2; fail=1; }
if grep -q libsystemd <<< "$needed"; then
    echo "the daemon links libsystemd" >&2
    fail=1
fi
# The whole tree of libraries, where the loader of this machine can tell it.
if loaded=$(ldd "$daemon" 2>/dev/null) && grep -q libsystemd <<< "$loaded"; then
    echo "the daemon loads libsystemd through another library" >&2
    fail=1
fi
if grep -qE '^[[:space:]]*INFLUX_TOKEN=' "$out/root/etc/kwharvest/kwharvest.env"; then
    echo "the package's environment file sets a token" >&2
    fail=1
fi
unit=$(find "$out/root" -name kwharvest.service)
grep -qx 'StateDirectory=kwharvest' "$unit" && grep -qx 'Environment=KWHARVEST_SPOOL_DIR=%S/kwharvest' "$unit" ||
    { echo "the unit gives the spool no state directory" >&2; fail=1; }
# The daemon reads the kernel's clock status (adjtimex, clock_adjtime in
# glibc), which ProtectClock= would deny, and the packaged file waits for it.
grep -qx 'SystemCallFilter=adjtimex clock_adjtime' "$unit" && ! grep -q '^ProtectClock=' "$unit" &&
    grep -qx 'CapabilityBoundingSet=' "$unit" ||
    { echo "the unit does not let the daemon read the clock's status, or could let it set the clock" >&2; fail=1; }
grep -qx 'KWHARVEST_CLOCK=auto' "$out/root/etc/kwharvest/kwharvest.env" ||
    { echo "the package's environment file does not wait for the clock" >&2; fail=1; }
[ $fail -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $fail
