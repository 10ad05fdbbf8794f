#!/usr/bin/env bash
# Installs the Debian packages kwharvest builds, tests and demos with, when missing.
set -euo pipefail

packages=(build-essential cmake pkg-config libmodbus-dev libmosquitto-dev libgtest-dev
          nlohmann-json3-dev mosquitto mosquitto-clients victoria-metrics coreutils curl)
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
