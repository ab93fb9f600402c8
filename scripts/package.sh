#!/usr/bin/env bash
# Builds the Debian package of the receiver and checks it with lintian.
# Usage: scripts/package.sh [build-dir]
# Without a folder it makes its own release build in build-package/ (stripped RelWithDebInfo, so the
# shared compiler cache serves what build/ has compiled already), without tests and benchmarks. An
# existing build folder is packaged as it is configured. Prints the package's path on the last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-package"}
"$root/scripts/install-deps.sh" >&2

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" >&2

out="$build/package"
rm -rf "$out"
# CPack installs into a staging folder of its own, strips the programs and asks dpkg-shlibdeps for
# the libraries' packages.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >&2
deb=$(find "$out" -maxdepth 1 -name 'orvo_*.deb' -print -quit)
[[ -n "$deb" ]] || { echo "package: cpack made no .deb in $out" >&2; exit 1; }

echo "== lintian $(basename "$deb")" >&2
lintian --fail-on error "$deb" >&2
echo "$deb"
