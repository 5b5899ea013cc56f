#!/usr/bin/env bash
# An installation speaks its catalogues wherever its programs lie: this build installed into a
# temporary prefix, then the window (in the folder of programs) and the launcher (in bin, which
# starts the window) print their usage in Japanese for a Japanese locale and in English in the C
# locale.
#   check_installed_language.sh CMAKE BUILD_DIR PROGRAM_DIR
set -euo pipefail
cmake=$1 build=$2 programs=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
rc=0
for exe in "$tmp/prefix/$programs/quorvane" "$tmp/prefix/bin/quorvane"; do
  for case in "ja_JP.UTF-8 使い方:" "C usage:"; do
    read -r locale expect <<<"$case"
    out=$(env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$locale" "$exe" --help 2>&1 | head -1)
    case "$out" in
      "$expect"*) echo "ok: ${exe#"$tmp/"} in $locale: $out" ;;
      *) echo "FAIL: ${exe#"$tmp/"} --help in $locale: $out"; rc=1 ;;
    esac
  done
done
exit $rc
