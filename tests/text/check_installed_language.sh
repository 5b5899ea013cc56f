#!/usr/bin/env bash
# An installation speaks its catalogues wherever its programs lie: this build installed into a
# temporary prefix, then the window (in the folder of programs) and the launcher (in bin, which
# starts the window) print their usage in the C locale, which is Japanese.
#   check_installed_language.sh CMAKE BUILD_DIR PROGRAM_DIR
set -euo pipefail
cmake=$1 build=$2 programs=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
rc=0
for exe in "$tmp/prefix/$programs/quorvane" "$tmp/prefix/bin/quorvane"; do
  out=$(env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C "$exe" --help 2>&1 | head -1)
  case "$out" in
    使い方:*) echo "ok: ${exe#"$tmp/"}: $out" ;;
    *) echo "FAIL: ${exe#"$tmp/"} --help in the C locale: $out"; rc=1 ;;
  esac
done
exit $rc
