#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in their own build folder and runs each for the
# given seconds (or until ORVO_FUZZ_RUNS executions, when set), one after another, starting from its
# checked-in seeds. A crash, a leak or a timeout fails the script once every target has run; the
# reproducer is left in build-fuzz/findings/<target>/ (replay: build-fuzz/fuzz/<target> FILE).
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${ORVO_FUZZ_BUILD:-"$root/build-fuzz"}

"$root/scripts/install-deps.sh"
# clang and its fuzzer runtime (libclang-rt-*-dev ships libclang_rt.fuzzer), llvm-symbolizer for
# readable stacks: only when missing.
missing=()
for p in clang libclang-rt-dev llvm; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "fuzz: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Warnings are gated by the gcc build; clang's own extra ones do not stop fuzzing.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_FUZZ=ON \
  -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF -DORVO_WERROR=OFF >/dev/null
cmake --build "$build" --target fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$root"/fuzz/*Fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

failed=()
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  [[ -x "$binary" ]] || { echo "fuzz: $target was not built" >&2; exit 1; }
  # New inputs go to a working corpus outside the tree; the seeds stay as checked in.
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  # Every input runs in milliseconds; a busy shared machine has stalled the sanitizer's memory
  # release for over 10 s, so a hang is called at 30.
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/")
  [[ -n "${ORVO_FUZZ_RUNS:-}" ]] && options+=(-runs="$ORVO_FUZZ_RUNS")
  [[ -f "$root/fuzz/$target.dict" ]] && options+=(-dict="$root/fuzz/$target.dict")
  case $target in
    IdentityRecordFuzz) options+=(-max_len=512) ;;  # a Bluetooth attribute value holds at most 512 bytes
    *ReceiverFuzz) options+=(-max_len=1024) ;;       # scenarios: a longer input only repeats steps
  esac
  echo "== $target (${seconds}s)"
  log="$build/$target.log"
  if nice "$binary" "${options[@]}" "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done ' "$log" || true
  else
    tail -n 60 "$log" >&2
    echo "fuzz: $target failed; reproducer in $findings" >&2
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
