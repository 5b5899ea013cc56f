#!/usr/bin/env bash
# The probe that gives the package its dependencies on the libraries loaded at run time must name
# every function the engine takes from them: one from a newer version of a library would
# otherwise leave the package depending on an older one that lacks it.
#   packaging/check-dlopen-probe.sh SOURCE_DIR
set -euo pipefail
src=$1
loaded=$(sed -n 's/.*get([a-z]\.[a-z_]*, "\([a-z_]*\)");.*/\1/p' "$src"/engine/device/*.cpp | sort)
probed=$(grep -o '&[a-z_]*)' "$src/packaging/dlopen-probe.cpp" | tr -d '&)' | sort)
[ -n "$loaded" ] || { echo "no functions loaded at run time found in engine/device"; exit 1; }
if ! diff <(echo "$loaded") <(echo "$probed"); then
  echo "packaging/dlopen-probe.cpp does not name the functions engine/device loads (< engine, > probe)"
  exit 1
fi
echo "the probe names the $(wc -l <<<"$loaded") functions the engine loads at run time"
