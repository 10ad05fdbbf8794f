#!/usr/bin/env bash
# The service's wiring to its serial adapter, as far as a machine without
# systemd running can check it: installs the build into a scratch root, runs
# the installed generator on environment files as an admin writes them, and
# has systemd-analyze verify the service with the target and the drop-in
# the generator made.
#   tools/check-unit.sh BUILD_DIR [DEFAULT_DEVICE, /dev/ttyUSB0 unless the build was given another]
set -euo pipefail
build=$(cd "$1" && pwd)
default_unit=$(systemd-escape --path --suffix=device "${2:-/dev/ttyUSB0}")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null
generator=$(find "$root" -path '*/lib/systemd/system-generators/kwharvest-generator')
[ -x "$generator" ] || { echo "no executable kwharvest-generator installed" >&2; exit 1; }
units=$(dirname "$(find "$root" -path '*/lib/systemd/system/kwharvest.service')")
fail=0
say() { echo "$*" >&2; fail=1; }

# check NAME ENV_FILE_TEXT EXPECTED_DEVICE_UNIT ("" when the target is to be started at boot, unbound)
check() {
    local name=$1 text=$2 expected=$3
    local out=$root/gen-$name
    mkdir -p "$out"
    printf '%s' "$text" > "$root/env-$name"
    KWHARVEST_ENV_FILE=$root/env-$name "$generator" "$out" "$out-early" "$out-late" || { say "$name: the generator failed"; return; }
    local link
    if [ -n "$expected" ]; then
        link=$out/$expected.wants/kwharvest-adapter.target
        grep -qxF "BindsTo=$expected" "$out/kwharvest-adapter.target.d/50-adapter.conf" &&
            grep -qxF "After=$expected" "$out/kwharvest-adapter.target.d/50-adapter.conf" ||
            say "$name: the target is not bound to $expected"
    else
        link=$out/multi-user.target.wants/kwharvest-adapter.target
        [ ! -e "$out/kwharvest-adapter.target.d" ] || say "$name: bound to a device that udev does not manage"
    fi
    [ -L "$link" ] || { say "$name: no link $link"; return; }
    # The link names the installed target.
    [ -f "$root$(readlink "$link")" ] || say "$name: $link points to $(readlink "$link"), not the installed target"
    # systemd reads the generator's folder before the installed units.
    local verify
    verify=$(SYSTEMD_UNIT_PATH="$out:$units:" systemd-analyze verify "$units/kwharvest.service" \
        "$units/kwharvest-adapter.target" 2>&1) || say "$name: systemd-analyze verify failed"
    if grep -qiE 'warning|error|unknown|ignoring' <<< "$verify"; then say "$name: $verify"; fi
}

by_id=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0
by_id_unit=$(systemd-escape --path --suffix=device "$by_id")
check by-id "KWHARVEST_SERIAL_DEVICE=$by_id
" "$by_id_unit"
check quoted-last-wins "KWHARVEST_SERIAL_DEVICE=/dev/ttyUSB1
  KWHARVEST_SERIAL_DEVICE=\"$by_id\"  
" "$by_id_unit"
check commented-out "#KWHARVEST_SERIAL_DEVICE=$by_id
" "$default_unit"
check empty "KWHARVEST_SERIAL_DEVICE=
" "$default_unit"
check outside-dev "KWHARVEST_SERIAL_DEVICE=/run/ttyV0
" ""
# systemd takes blanks around the '=' and before the value.
check blanks-around-equals "KWHARVEST_SERIAL_DEVICE = $by_id
" "$by_id_unit"
check tab-before-value "KWHARVEST_SERIAL_DEVICE=	'$by_id'
" "$by_id_unit"
# A pseudo terminal (socat, a simulator) has no device unit either.
check pseudo-terminal "KWHARVEST_SERIAL_DEVICE=/dev/pts/3
" ""
check not-normalized "KWHARVEST_SERIAL_DEVICE=/dev/../run/ttyV0
" ""
[ "$by_id_unit" = 'dev-serial-by\x2did-usb\x2dFTDI_FT232R_USB_UART_A10K1234\x2dif00\x2dport0.device' ] ||
    say "systemd-escape made $by_id_unit"
[ $fail -eq 0 ] && echo "unit wiring ok"
exit $fail
