#!/usr/bin/env bash
# Collects every user text (the msgids of Tr, TrNoop and QTr, and the translatable texts of the
# desktop entry, the polkit action and the software catalogue's entry) into po/quorvane.pot and
# merges the template into each po/<lang>.po. Run it after adding or changing a text, then translate what it
# marks: new entries have an empty msgstr, changed ones are marked fuzzy with the old msgid beside
# them. The build compiles every po/*.po; the test suite checks that the template is current and
# that po/ja.po translates every text.
#   scripts/update-po.sh [--check DIR]   (--check: write the template to DIR only, merge nothing)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

out=po/quorvane.pot
if [ "${1:-}" = "--check" ]; then
  out="$2/quorvane.pot"
fi

version=$(sed -n 's/^project(Quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# Every source file the programs are built from; the tests hold no texts of their own.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list=$(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  list=$(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi
mapfile -t sources < <(printf '%s\n' "$list" | grep -v -e '^tests/' -e '^bench/' -e '^fuzz/' | LC_ALL=C sort)

# Placeholders are Qt's %1..%99 everywhere (qv::Format reads them the same way): with --qt,
# xgettext marks a text that holds one as qt-format, and msgfmt --check at build time refuses a
# translation whose placeholders differ from its msgid's.
xgettext --language=C++ --qt --from-code=UTF-8 \
  --keyword= --keyword=Tr --keyword=TrNoop --keyword=QTr \
  --add-comments=TRANSLATORS: --add-location=file --sort-by-file \
  --package-name=Quorvane --package-version="$version" \
  --copyright-holder="the Quorvane developers" \
  -o "$out.new" "${sources[@]}"
# Catalogues are UTF-8 (the program reads no other); msginit copies the charset into a new .po.
sed -i 's/charset=CHARSET/charset=UTF-8/' "$out.new"
# The desktop entry, the polkit action and the software catalogue's entry: their texts join the
# same template, and the build merges the translations back into them (cmake/translate.cmake).
# The XML files are read by the ITS rules that polkitd and appstream install for them.
its_rules() {
  local dir dirs
  IFS=: read -ra dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  for dir in "${dirs[@]}"; do
    [ -f "$dir/gettext/its/$1" ] && { echo "$dir/gettext/its/$1"; return; }
  done
  echo "update-po: no ITS rules $1 (packages polkitd, appstream)" >&2
  return 1
}
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
options=(--from-code=UTF-8 --add-location=file)
xgettext "${options[@]}" --language=Desktop -o "$parts/desktop.pot" res/org.quorvane.quorvane.desktop.in
xgettext "${options[@]}" --its="$(its_rules polkit.its)" -o "$parts/policy.pot" res/org.quorvane.quorvane.policy.in
xgettext "${options[@]}" --its="$(its_rules metainfo.its)" -o "$parts/metainfo.pot" \
  res/org.quorvane.quorvane.metainfo.xml.in
# The program's texts first, with their header; a text that two files share is one entry.
msgcat --use-first --add-location=file -o "$out.new.all" "$out.new" "$parts"/desktop.pot "$parts"/policy.pot "$parts"/metainfo.pot
mv "$out.new.all" "$out.new"
# The creation date alone changes on every run; keep the old file when nothing else did.
if [ -f "$out" ] && diff -q <(grep -v '^"POT-Creation-Date:' "$out") \
                           <(grep -v '^"POT-Creation-Date:' "$out.new") >/dev/null; then
  rm "$out.new"
else
  mv "$out.new" "$out"
fi
[ "${1:-}" = "--check" ] && exit 0

for po in po/*.po; do
  [ -e "$po" ] || continue
  msgmerge --quiet --update --backup=none --previous --add-location=file "$po" "$out"
done
