#!/usr/bin/env bash
# Installs what is missing, builds and starts the receiver. Arguments go to the receiver.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
if [[ -x "$root/build/src/app/orvo" ]]; then
  exec "$root/build/src/app/orvo" "$@"
fi
echo "Built the core library and its tests. The receiver program (orvo) comes next; nothing to run yet."
