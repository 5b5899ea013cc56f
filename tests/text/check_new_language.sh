#!/usr/bin/env bash
# Adding a language is adding its catalogue: a po/de.po as msginit makes it (nothing translated
# yet) compiles, and merges into the desktop entry, the polkit action and the software catalogue's
# entry after po/ja.po, as the build merges every po/*.po.
#   check_new_language.sh SOURCE_DIR BUILD_DIR CMAKE
set -euo pipefail
src=$1 build=$2 cmake=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
msginit --no-translator -i "$src/po/quorvane.pot" -l de_DE.UTF-8 -o "$tmp/de.po" 2>/dev/null
msgfmt --check -o "$tmp/de.mo" "$tmp/de.po"
# A German name, as a translator would give it, must come out in the desktop entry.
python3 - "$tmp/de.po" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
text, n = re.subn(r'(msgid "FAT32 Partitioner"\nmsgstr )""', r'\1"FAT32-Partitionierer"', text)
assert n == 1, "no entry for the desktop entry's generic name"
open(path, "w", encoding="utf-8").write(text)
PY
rc=0
for entry in org.quorvane.quorvane.desktop:desktop org.quorvane.quorvane.policy:xml org.quorvane.quorvane.metainfo.xml:xml; do
  name=${entry%%:*} kind=${entry##*:}
  if "$cmake" -DKIND="$kind" -DTEMPLATE="$build/res/untranslated/$name" -DOUTPUT="$tmp/$name" \
       "-DPO_FILES=$src/po/ja.po;$tmp/de.po" -DMSGFMT=msgfmt -P "$src/cmake/translate.cmake" &&
     [ -s "$tmp/$name" ]; then
    echo "ok: $name merged with ja and de"
  else
    echo "FAIL: $name does not merge with a new po/de.po"
    rc=1
  fi
done
grep -q '^GenericName\[de\]=FAT32-Partitionierer$' "$tmp/org.quorvane.quorvane.desktop" || { echo "FAIL: no German name"; rc=1; }
grep -q '^Name\[ja\]=' "$tmp/org.quorvane.quorvane.desktop" || { echo "FAIL: the desktop entry lost its Japanese name"; rc=1; }
exit $rc
