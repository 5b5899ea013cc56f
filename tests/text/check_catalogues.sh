#!/usr/bin/env bash
# The catalogue template holds exactly the texts of the sources, and every po/*.po is current with
# it and translates every text, but for the languages po/partial.txt lists, whose catalogues may
# leave texts untranslated (those show in English) but must hold every entry of the template.
#   check_catalogues.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$src/scripts/update-po.sh" --check "$tmp"
if ! diff -u <(grep -v '^"POT-Creation-Date:' "$src/po/quorvane.pot") \
             <(grep -v '^"POT-Creation-Date:' "$tmp/quorvane.pot"); then
  echo "po/quorvane.pot does not match the sources: run scripts/update-po.sh and translate what it marks"
  exit 1
fi
partial=$(sed -e 's/#.*//' "$src/po/partial.txt" | tr -s ' \t' '\n\n' | sed '/^$/d')
rc=0
for po in "$src"/po/*.po; do
  lang=$(basename "$po" .po)
  if grep -qxF "$lang" <<<"$partial"; then
    # Untranslated entries are allowed; missing ones are not: msgcmp counts them either way.
    if msgcmp --use-untranslated --use-fuzzy "$po" "$tmp/quorvane.pot"; then
      echo "po/$lang.po is current (listed as partial in po/partial.txt)"
    else
      echo "po/$lang.po lacks entries of the template above: run scripts/update-po.sh"
      rc=1
    fi
  elif msgcmp "$po" "$tmp/quorvane.pot"; then
    echo "po/$lang.po translates every text"
  else
    echo "po/$lang.po lacks translations of the texts above: run scripts/update-po.sh and translate them," \
         "or list $lang in po/partial.txt"
    rc=1
  fi
done
for lang in $partial; do
  [ -f "$src/po/$lang.po" ] || { echo "po/partial.txt lists $lang, which has no po/$lang.po"; rc=1; }
done
exit $rc
