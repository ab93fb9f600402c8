#!/usr/bin/env bash
# Runs a command on private X displays, so tests that type keys, click and read the screen never
# touch the user's desktop:
#   DISPLAY            Xvfb with a compositing manager (xcompmgr), as on a usual desktop;
#   ORVO_BARE_DISPLAY  a second Xvfb without one, for the overlay's no-compositor path;
#   DBUS_SESSION_BUS_ADDRESS  a private session bus.
# Everything it started is stopped when the command ends; its exit status is the command's.
# Usage: scripts/with-display.sh command [args...]
set -euo pipefail

size=${ORVO_DISPLAY_SIZE:-1920x1080x24}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-display.XXXXXX")
pids=()

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until a file has a first line and sets $line to it; fails after 10 s. (Not used through
# $(...): a subshell would lose the started processes.)
read_first_line() {
  local file=$1 tries=0
  line=
  until [[ -s "$file" ]] && IFS= read -r line <"$file" && [[ -n "$line" ]]; do
    ((++tries > 1000)) && { echo "with-display: timed out waiting for $file" >&2; exit 1; }
    sleep 0.01
  done
}

# Starts Xvfb on the first free display number; sets $line to ":N" once it accepts clients.
start_xvfb() {
  local out="$work/display-$1"
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp -noreset +extension COMPOSITE 3>"$out" \
    >"$work/xvfb-$1.log" 2>&1 &
  pids+=($!)
  read_first_line "$out"
  line=":$line"
}

start_xvfb main
export DISPLAY=$line
start_xvfb bare
export ORVO_BARE_DISPLAY=$line

xcompmgr >"$work/xcompmgr.log" 2>&1 &
pids+=($!)
sleep 0.2
if ! kill -0 "${pids[-1]}" 2>/dev/null; then
  echo "with-display: xcompmgr did not start:" >&2
  cat "$work/xcompmgr.log" >&2
  exit 1
fi

dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
read_first_line "$work/bus"
export DBUS_SESSION_BUS_ADDRESS=$line

# Qt wants a private runtime folder; a headless session may have none.
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  mkdir -m 0700 "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime"
fi

# Qt must use these displays, not a Wayland session the caller may run in.
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

status=0
"$@" || status=$?
exit "$status"
