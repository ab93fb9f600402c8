#!/usr/bin/env bash
# Installs what is missing, builds and runs every test; the desktop backend's tests run on private
# X displays (scripts/with-display.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
"$root/scripts/with-display.sh" ctest --test-dir "$root/build" --output-on-failure -j2
