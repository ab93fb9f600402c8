#!/usr/bin/env bash
# Collects the Korean user-facing texts of the receiver into po/orvo.pot and merges them into every
# po/<language>.po (new texts arrive untranslated, in po/ko.po as themselves; vanished ones are kept
# as obsolete "#~" entries).
# The message ids are the Korean source texts. Many texts reach L() through constants and helper
# functions, so every Korean string literal is taken, except those listed in po/log-texts.txt
# (texts that only go to the logs, which stay Korean). The previews draw two labels of their own.
# Usage: scripts/update-po.sh   (then translate the empty msgstr entries; msgfmt -c checks a file)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all=$(mktemp)
trap 'rm -f "$all"' EXIT
xgettext --extract-all --language=C++ --from-code=UTF-8 --no-wrap --sort-by-file \
  --package-name=Orvo --msgid-bugs-address= \
  -o "$all" src/OrvoReceiver/*.h src/OrvoReceiver/*.cpp src/OrvoCore/*.h src/OrvoCore/*.cpp \
  src/platform/linux/ui/FormPreviews.cpp src/app/main.cpp \
  src/platform/linux/desktop/PortalRemoteDesktop.cpp src/platform/linux/x11/XTestEventPoster.cpp \
  src/platform/linux/DesktopPlatform.cpp 2>/dev/null

python3 - "$all" po/log-texts.txt po/orvo.pot <<'PY'
import re, sys
source, excluded_file, target = sys.argv[1:4]
excluded = set()
for line in open(excluded_file, encoding="utf-8"):
    line = line.rstrip("\n")
    if line.startswith("#") or not line.strip():
        continue
    excluded.add(line.strip())
hangul = re.compile("[\uac00-\ud7a3]")
blocks = open(source, encoding="utf-8").read().split("\n\n")
kept = []
for block in blocks:
    m = re.search(r'^msgid ((?:".*"\n?)+)', block, re.M)
    if not m:
        continue
    text = "".join(re.findall(r'"(.*)"', m.group(1)))
    text = bytes(text, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
    if not hangul.search(text) or text.strip() in excluded:
        continue
    # Constants are not printf formats wherever they go; keep gettext from checking them as such.
    block = re.sub(r"^#, .*c-format.*\n", "", block, flags=re.M)
    kept.append(block)
header = "\n".join([
    "# Korean user-facing texts of the Orvo receiver (made by scripts/update-po.sh).",
    'msgid ""',
    'msgstr ""',
    '"Project-Id-Version: Orvo\\n"',
    '"MIME-Version: 1.0\\n"',
    '"Content-Type: text/plain; charset=UTF-8\\n"',
    '"Content-Transfer-Encoding: 8bit\\n"',
])
open(target, "w", encoding="utf-8").write("\n\n".join([header] + kept).rstrip("\n") + "\n")
PY

for po in po/*.po; do
  msgmerge --quiet --update --backup=none --no-wrap --no-fuzzy-matching "$po" po/orvo.pot
done
# The Korean catalog re-words only the source texts that name the Mac and its settings. Every other
# text is its own translation, filled in here: with a list such as LANGUAGE=ko:en gettext would
# otherwise show the English text for each one the Korean catalog lacks.
msgen --no-wrap -o po/ko.po po/ko.po
for po in po/*.po; do
  printf '%s: ' "$po" >&2
  msgfmt --check --statistics -o /dev/null "$po"
done
