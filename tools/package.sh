#!/usr/bin/env bash
# Builds the Debian packages for amd64 and arm64 into build/packages/.
# Extra arguments go to both configures, e.g. -DKWHARVEST_SERVER_ADDRESS=192.168.1.10
# (a token is better kept in /etc/kwharvest/kwharvest.env than in a package).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/install-deps.sh --arm64
mkdir -p build/packages
common=(-DCMAKE_BUILD_TYPE=Release -DKWHARVEST_BUILD_TESTS=OFF -DKWHARVEST_BUILD_TESTD=OFF -DCMAKE_INSTALL_PREFIX=/usr)
cmake -S . -B build/package-amd64 "${common[@]}" "$@" >/dev/null
cmake --build build/package-amd64 -j "$(nproc)"
(cd build/package-amd64 && cpack -B "$PWD/../packages" >/dev/null)
cmake -S . -B build/package-arm64 --toolchain cmake/aarch64-linux-gnu.cmake "${common[@]}" "$@" >/dev/null
cmake --build build/package-arm64 -j "$(nproc)"
(cd build/package-arm64 && cpack -B "$PWD/../packages" >/dev/null)
rm -rf build/packages/_CPack_Packages
ls -1 build/packages/*.deb
