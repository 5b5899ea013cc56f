#!/usr/bin/env bash
# Fails when a C++ file that git tracks is not formatted as the repository's .clang-format says
# (Debian 12's clang-format), and prints each such file with the change that would format it.
# Run scripts/check-format.sh --fix to format them in place.
#   scripts/check-format.sh [--fix] [SOURCE_DIR]
set -euo pipefail
fix=
if [ "${1:-}" = --fix ]; then
  fix=1
  shift
fi
here=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$here"
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format is not installed (package clang-format)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp' '*.cxx')
if [ -n "$fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$clang_format" -i --style=file
  exit 0
fi
# One run over every file finds those that differ (quick even on a busy machine); each of them is
# then formatted once more to show its diff.
mapfile -t differ < <(printf '%s\0' "${files[@]}" |
  xargs -0 -r "$clang_format" --style=file --dry-run 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
bad=${#differ[@]}
for f in "${differ[@]}"; do
  echo "$f is not formatted:"
  "$clang_format" --style=file "$f" | diff -u --label "a/$f" --label "b/$f" "$f" - || true
done
if [ "$bad" -ne 0 ]; then
  echo "check-format: $bad of ${#files[@]} files differ from .clang-format; scripts/check-format.sh --fix formats them"
  exit 1
fi
echo "check-format: all ${#files[@]} C++ files are formatted"
