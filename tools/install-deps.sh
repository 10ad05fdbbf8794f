#!/usr/bin/env bash
# Installs the Debian packages kwharvest builds, tests and demos with, when missing.
set -euo pipefail

# --arm64: the cross compiler, the arm64 libraries and qemu instead.
if [ "${1:-}" = "--arm64" ]; then
    if [ "$(dpkg --print-architecture)" = arm64 ]; then
        exit 0 # a native arm64 machine needs no cross tools
    fi
    packages=(g++-aarch64-linux-gnu libmodbus-dev:arm64 libmosquitto-dev:arm64 libssl-dev:arm64 qemu-user-static)
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        [ "$(id -u)" -eq 0 ] && dpkg --add-architecture arm64 || sudo dpkg --add-architecture arm64
    fi
else
packages=(build-essential cmake pkg-config libmodbus-dev libmosquitto-dev libssl-dev openssl libgtest-dev
          nlohmann-json3-dev mosquitto mosquitto-clients victoria-metrics coreutils curl systemd
          python3 python3-jinja2 python3-matplotlib pandoc help2man man-db lintian)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
