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
run: no X display (DISPLAY is not set). Starting the receiver on a private virtual display
(Xvfb with a compositing manager and a session bus), which nobody sees: the Wi-Fi link still
receives (try build/tools/orvo-remote/orvo-remote), and the event log is
\${XDG_STATE_HOME:-~/.local/state}/orvo/Orvo.log. Ctrl-C ends it. "scripts/run.sh --demo 5" runs the
pointer demo and quits; on a desktop, run this script from a terminal inside the X session.
MESSAGE
  exec "$root/scripts/with-display.sh" "$orvo" "$@"
fi
exec "$orvo" "$@"
