#!/usr/bin/env bash
# The Debian package's test: builds it from a build folder (scripts/package.sh, which fails on a
# lintian error), checks its fields and every file with its mode, installs it into a scratch root
# with dpkg, runs the installed programs, validates the desktop entry, and removes it again.
# Usage: packaging/test-package.sh BUILD-DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: packaging/test-package.sh BUILD-DIR}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvo-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

deb=$("$root/scripts/package.sh" "$build" | tail -n 1)
[[ -f "$deb" ]] || { echo "FAIL: scripts/package.sh made no package" >&2; exit 1; }

echo "== fields"
version=$(dpkg-deb -f "$deb" Version)
project_version=$(sed -n 's/^project(Orvo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ "$version" == "$project_version" ]] || fail "version $version, the project's is $project_version"
changelog_version=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version)
[[ "$changelog_version" == "$version" ]] ||
  fail "packaging/changelog's latest entry is $changelog_version, the package is $version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 libqt6dbus6 libavahi-client3 libcairo2 libx11-6 libc6; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for daemon in avahi-daemon bluez; do
  [[ ", $recommends," == *", $daemon,"* ]] || fail "Recommends lacks $daemon: $recommends"
done

echo "== files and modes"
# Every entry: directories 0755, programs 0755, data 0644, all owned by root.
expected=(
  "-rwxr-xr-x root/root ./usr/bin/orvo"
  "-rwxr-xr-x root/root ./usr/bin/orvo-remote"
  "-rw-r--r-- root/root ./usr/share/applications/orvo.desktop"
  "-rw-r--r-- root/root ./usr/share/doc/orvo/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/orvo/copyright"
  "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/orvo.svg"
  "-rw-r--r-- root/root ./usr/share/man/man1/orvo-remote.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man1/orvo.1.gz"
)
for po in "$root"/po/*.po; do
  expected+=("-rw-r--r-- root/root ./usr/share/locale/$(basename "$po" .po)/LC_MESSAGES/orvo.mo")
done
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
files=$(grep -v '^d' <<<"$listing" | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [[ "$files" != "$wanted" ]]; then
  fail "the package's files differ from the expected ones (< expected, > packaged):"
  diff <(echo "$wanted") <(echo "$files") >&2 || true
fi
odd_directories=$(grep '^d' <<<"$listing" | grep -v '^drwxr-xr-x root/root ' || true)
[[ -z "$odd_directories" ]] || fail "directories with another mode or owner: $odd_directories"

echo "== install into a scratch root"
target="$scratch/root"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/triggers"
touch "$target/var/lib/dpkg/status" "$target/var/lib/dpkg/available"
# The scratch root holds none of the libraries; the programs run against this system's.
dpkg_options=(--root="$target" --log=/dev/null --force-depends)
[[ $(id -u) -eq 0 ]] || dpkg_options+=(--force-not-root)
# dpkg lists every dependency it was told to ignore: kept in a log shown only when it fails.
dpkg "${dpkg_options[@]}" --install "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; exit 1; }
status=$(dpkg-query --root="$target" -W -f='${Status} ${Version}' orvo)
[[ "$status" == "install ok installed $version" ]] || fail "dpkg says: $status"
for entry in "${expected[@]}"; do
  file="$target/${entry##* ./}"
  mode=$(stat -c '%A' "$file" 2>/dev/null || echo missing)
  [[ "$mode" == "${entry%% *}" ]] || fail "installed ${entry##* ./}: $mode"
done

echo "== the installed programs"
for program in orvo orvo-remote; do
  binary="$target/usr/bin/$program"
  if readelf -d "$binary" | grep -qE 'RPATH|RUNPATH'; then fail "$program keeps a library search path"; fi
  if ldd "$binary" | grep -q 'not found'; then fail "$program lacks libraries: $(ldd "$binary" | grep 'not found')"; fi
done
shown=$("$target/usr/bin/orvo" --version) || fail "orvo --version failed"
[[ "$shown" == "orvo $version" ]] || fail "orvo --version says '$shown'"
help=$("$target/usr/bin/orvo-remote" --help) || fail "orvo-remote --help failed"
[[ "$help" == "Usage: orvo-remote"* ]] || fail "orvo-remote --help says: ${help%%$'\n'*}"

echo "== desktop entry"
entry="$target/usr/share/applications/orvo.desktop"
# Hints and warnings count too.
validation=$(desktop-file-validate "$entry" 2>&1) && [[ -z "$validation" ]] || fail "desktop-file-validate: $validation"
exec_line=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -x "$target/usr/bin/$exec_line" ]] || fail "the entry starts '$exec_line', which the package lacks"
[[ -f "$target/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "the entry's icon '$icon' is not in the package"

echo "== remove"
dpkg "${dpkg_options[@]}" --purge orvo >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; exit 1; }
left=$(find "$target" -mindepth 1 -path "$target/var" -prune -o -print)
[[ -z "$left" ]] || fail "left after removal: $left"
status=$(dpkg-query --root="$target" -W -f='${Status}' orvo 2>/dev/null || true)
[[ -z "$status" || "$status" == "unknown ok not-installed" ]] || fail "dpkg still lists the package: $status"

if ((failures)); then
  echo "package test: $failures failed" >&2
  exit 1
fi
echo "package test: $(basename "$deb") passed"
