#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: the format check, the normal build (GCC), then
# every program again built by Clang under AddressSanitizer and UndefinedBehaviorSanitizer, with
# the engine's, the command line's and the update client's tests run there, then a short fuzzing
# run of the partition-table reader, then the Debian package: built and checked
# (desktop-file-validate, appstreamcli, lintian), installed on this machine with apt-get, run,
# and removed again. The normal build is configured as the package's is (Debian's build flags),
# so the package is made from the programs the tests ran, without compiling them again. Both
# builds treat every warning as an error, so the code stays clean for both compilers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" --package "$here/build"
rc=0
"$here/scripts/check-format.sh" || rc=1
(cd "$here/build" && ctest --output-on-failure -j2 --timeout 900 -LE lint) || rc=1

# The sanitizer build is the Clang build: the window and its tests are compiled here too, so that
# Clang sees every target once; the tests that run here are those without a display.
"$here/scripts/setup.sh" "$here/build-asan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORVANE_SANITIZE=ON
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2 --timeout 900 -L sanitize) || rc=1

if [ -x "$here/scripts/fuzz.sh" ]; then
  "$here/scripts/fuzz.sh" 60 || rc=1
fi

if "$here/scripts/package.sh" "$here/build"; then
  "$here/scripts/package-test.sh" || rc=1
else
  rc=1
fi
exit $rc
