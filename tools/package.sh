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
# Debian's package checker: an error, or a warning the package's override
# file does not explain, fails the build of the packages.
for deb in build/packages/kwharvest_*.deb; do
    status=0
    found=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
    grep -v 'running with root privileges' <<< "$found" || true
    [ $status -eq 0 ] || { echo "lintian: $(basename "$deb") does not pass" >&2; exit 1; }
done
ls -1 build/packages/*.deb
