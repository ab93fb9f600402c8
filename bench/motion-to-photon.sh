#!/usr/bin/env bash
# Motion to photon of the real receiver against a minimal X client, on a private display with a
# compositing manager. Builds what it needs first.
# Usage: bench/motion-to-photon.sh [build-dir] [--steps N] [--rate R]...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target orvo motion-to-photon motion-to-photon-reference >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
exec "$root/scripts/with-display.sh" "$build/bench/motion-to-photon" --orvo "$build/src/app/orvo" \
  --reference "$build/bench/motion-to-photon-reference" "$@"
