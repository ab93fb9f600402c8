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

hardened=no
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  hardened=yes
  # Debian's hardening flags, as a package build gets them (PIE, full RELRO with BIND_NOW,
  # _FORTIFY_SOURCE=2, the stack protector, format checks); CMake takes the compiler and linker
  # flags from the environment when it first configures, and has no CPPFLAGS of its own.
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS" LDFLAGS="$LDFLAGS" \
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
report=$(lintian --pedantic -I --fail-on error "$deb") || { echo "$report" >&2; exit 1; }
echo "$report" >&2
# The script's own build has the hardening flags: a program without them is a fault here. A folder
# given to it is packaged as it is configured (the package test packages the test build).
if [[ $hardened == yes ]] && grep -q 'hardening' <<<"$report"; then
  echo "package: lintian reports missing hardening" >&2
  exit 1
fi
echo "$deb"
