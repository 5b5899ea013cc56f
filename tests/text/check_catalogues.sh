#!/usr/bin/env bash
# The catalogue template holds exactly the texts of the sources, and po/ja.po translates every one
# of them: Japanese is the language the program speaks when none is set, so a text missing there
# would greet a Japanese user in English.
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
if ! msgcmp "$src/po/ja.po" "$tmp/quorvane.pot"; then
  echo "po/ja.po lacks the Japanese of the texts above: run scripts/update-po.sh and translate them"
  exit 1
fi
echo "the template is current and po/ja.po translates every text"
