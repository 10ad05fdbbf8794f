#!/usr/bin/env bash
# Installs the Debian packages kwharvest builds, tests and demos with, when missing.
#   tools/install-deps.sh [--native] [--arm64] [--fuzz] [--list]
# Sets (the native one when none is named):
# --native: the native build, the tests and the demo
# --arm64:  the cross compiler, the arm64 libraries and qemu; adds arm64 as a
#           foreign architecture of dpkg first (a native arm64 machine needs none)
# --fuzz:   clang and its sanitizer runtimes, for the libFuzzer targets
# --list:   prints the sets' missing packages on one line (an empty line when
#           all are there) and installs nothing
set -euo pipefail

sets=()
list_only=0
for arg in "$@"; do
    case "$arg" in
    --native) sets+=(native) ;;
    --arm64) sets+=(arm64) ;;
    --fuzz) sets+=(fuzz) ;;
    --list) list_only=1 ;;
    *)
        echo "install-deps: unknown argument $arg" >&2
        exit 2
        ;;
    esac
done
[ ${#sets[@]} -gt 0 ] || sets=(native)

packages=()
for set_name in "${sets[@]}"; do
    case "$set_name" in
    arm64)
        # A native arm64 machine needs no cross tools. qemu runs the aarch64
        # daemon with the arm64 multiarch libraries, where the cross
        # compiler's own libstdc++ is not: libstdc++6:arm64 is its C++ runtime.
        [ "$(dpkg --print-architecture)" = arm64 ] ||
            packages+=(g++-aarch64-linux-gnu libmodbus-dev:arm64 libmosquitto-dev:arm64 libssl-dev:arm64
                       libstdc++6:arm64 qemu-user-static)
        ;;
    fuzz)
        packages+=(clang libclang-rt-14-dev)
        ;;
    native)
        packages+=(build-essential cmake pkg-config libmodbus-dev libmosquitto-dev libssl-dev openssl libgtest-dev
                   nlohmann-json3-dev mosquitto mosquitto-clients victoria-metrics coreutils curl systemd
                   python3 python3-jinja2 python3-matplotlib pandoc help2man man-db lintian)
        ;;
    esac
done
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$list_only" = 1 ]; then
    echo "${missing[*]}"
    exit 0
fi
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: ${sets[*]} packages: all installed"
    exit 0
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "install-deps: adding arm64 as a foreign architecture (dpkg --add-architecture arm64)"
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
