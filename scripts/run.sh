#!/usr/bin/env bash
# Installs what is missing, builds, and starts the receiver on the current X display. Arguments go
# to the receiver (scripts/run.sh --demo 10, scripts/run.sh --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
orvo="$root/build/src/app/orvo"
if [[ ! -x "$orvo" ]]; then
  echo "run: the receiver program was not built (is the Linux backend missing? see the cmake warnings)" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" ]]; then
  # --help and --version need no display.
  for argument in "$@"; do
    [[ "$argument" == --help || "$argument" == -h || "$argument" == --version ]] && exec "$orvo" "$@"
  done
  cat >&2 <<MESSAGE
run: no X display (DISPLAY is not set), so the receiver has nowhere to show its pointer and tray icon.
Run it on a private virtual display with a compositing manager instead, for example the demo:
  scripts/with-display.sh build/src/app/orvo --demo 10
(the display is invisible; build/tests/artifacts/ holds screenshots of the demo after scripts/test.sh).
MESSAGE
  exit 1
fi
exec "$orvo" "$@"
