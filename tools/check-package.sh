#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it holds:
#   tools/check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# A Debian package lives in /usr. A build that installs elsewhere (the
# presets and a plain configure: /usr/local) gets a package build of its own,
# as tools/package.sh makes it; one for /usr is packaged as it is.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
    echo "the build installs to $prefix: packaging a build of its own for /usr"
    cmake -S "$source" -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DKWHARVEST_BUILD_TESTS=OFF \
        -DKWHARVEST_BUILD_TESTD=OFF -DCMAKE_INSTALL_PREFIX=/usr > "$out/configure.log" ||
        { cat "$out/configure.log" >&2; exit 1; }
    cmake --build "$out/build" -j 2 > "$out/build.log" || { tail -20 "$out/build.log" >&2; exit 1; }
    build="$out/build"
fi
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
expect '^-rwxr-xr-x root/root .* \./usr/bin/kwharvest$'
expect '^-rwxr-xr-x root/root .* \./usr/bin/voltage-report$'
expect '^-rw-r--r-- root/root .* \./usr/lib/systemd/system/kwharvest\.service$'
expect '^-rw-r--r-- root/root .* \./usr/lib/systemd/system/kwharvest-adapter\.target$'
expect '^-rwxr-xr-x root/root .* \./usr/lib/systemd/system-generators/kwharvest-generator$'
expect '^-rw------- root/root .* \./etc/kwharvest/kwharvest\.env$'
expect '^-rw-r--r-- root/root .* \./usr/share/man/man8/kwharvest\.8\.gz$'
expect '^-rw-r--r-- root/root .* \./usr/share/man/man1/voltage-report\.1\.gz$'
expect '^-rw-r--r-- root/root .* \./usr/share/doc/kwharvest/copyright$'
expect '^-rw-r--r-- root/root .* \./usr/share/doc/kwharvest/changelog\.gz$'
expect '^-rw-r--r-- root/root .* \./usr/share/lintian/overrides/kwharvest$'
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libmodbus5 libmosquitto1 libssl3 python3; do
    grep -qE "(^|, )$needed( |,|$)" <<< "$depends" || { echo "no $needed dependency: $depends" >&2; fail=1; }
done
dpkg-deb -f "$deb" Recommends | grep -q python3-matplotlib || { echo "python3-matplotlib is not recommended" >&2; fail=1; }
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
# Debian's own checker: no error, and no warning that the package's override
# file does not explain (each override under a comment that says why).
overrides="$out/root/usr/share/lintian/overrides/kwharvest"
if awk '/^#/ { said = 1; next } /^[[:space:]]*$/ { said = 0; next } !said { bad = 1 } END { exit !bad }' "$overrides"; then
    echo "a lintian override without a comment saying why" >&2
    fail=1
fi
# (Shown overrides count towards --fail-on: the verdict is read from the tags.)
lintian_status=0
lintian --fail-on error --show-overrides --display-info "$deb" > "$out/lintian" 2>&1 || lintian_status=$?
cat "$out/lintian"
if [ $lintian_status -ne 0 ] || grep -qE '^[EW]: ' "$out/lintian"; then
    echo "lintian finds errors or warnings (status $lintian_status)" >&2
    fail=1
fi
# The man pages render without a complaint, and "man kwharvest" finds the
# page in a root where the package is installed.
for page in man8/kwharvest.8.gz man1/voltage-report.1.gz; do
    complaints=$(MANWIDTH=80 man --warnings -l "$out/root/usr/share/man/$page" 2>&1 >/dev/null)
    text=$(MANWIDTH=80 man -P cat -l "$out/root/usr/share/man/$page" 2>/dev/null)
    if [ -n "$complaints" ] || ! grep -q '^NAME' <<< "$text"; then
        echo "$page does not render cleanly: $complaints" >&2
        fail=1
    fi
done
# The report's page has its synopsis, and each of its options says what it does.
report_page=$(MANWIDTH=80 man -P cat -l "$out/root/usr/share/man/man1/voltage-report.1.gz" 2>/dev/null)
grep -qE '^SYNOPSIS$' <<< "$report_page" && ! grep -q 'usage:' <<< "$report_page" ||
    { echo "voltage-report(1) has no synopsis" >&2; fail=1; }
undescribed=$(awk '/^       -/ { if (pending != "") print pending; pending = $0; next }
                   pending != "" { if ($0 !~ /^              [^ ]/) print pending; pending = "" }
                   END { if (pending != "") print pending }' <<< "$report_page")
[ -z "$undescribed" ] || { echo "voltage-report(1) does not describe:$undescribed" >&2; fail=1; }
installed="$out/installed"
mkdir -p "$installed/var/lib/dpkg/info" "$installed/var/lib/dpkg/updates"
touch "$installed/var/lib/dpkg/status"
# The libraries are this machine's, not the scratch root's; the scratch root
# has no shell, so the maintainer scripts run outside it (with DPKG_ROOT set).
if ! dpkg --root="$installed" --force-depends --force-script-chrootless -i "$deb" > "$out/dpkg" 2>&1; then
    cat "$out/dpkg" >&2
    echo "the package does not install in a fresh root" >&2
    fail=1
fi
dpkg --root="$installed" -s kwharvest | grep -q '^ /etc/kwharvest/kwharvest.env ' ||
    { echo "the environment file is not a conffile once installed" >&2; fail=1; }
manual=$(MANPATH="$installed/usr/share/man" MANWIDTH=80 man -P cat kwharvest 2>/dev/null || true)
grep -qE 'kwharvest +- +read' <<< "$manual" && grep -q 'KWHARVEST_SERIAL_DEVICE=' <<< "$manual" ||
    { echo "man kwharvest does not show the page in the installed root" >&2; fail=1; }
MANPATH="$installed/usr/share/man" man -w voltage-report > /dev/null 2>&1 ||
    { echo "man voltage-report finds no page in the installed root" >&2; fail=1; }
[ $fail -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $fail
