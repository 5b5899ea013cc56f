#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: the normal build, then the engine and the
# command-line front end again under AddressSanitizer and UndefinedBehaviorSanitizer, then a
# short fuzzing run of the partition-table reader, then the Debian package: built and checked
# (desktop-file-validate, appstreamcli, lintian), installed on this machine with apt-get, run,
# and removed again. The normal build is configured as the package's is (Debian's build flags),
# so the package is made from the programs the tests ran, without compiling them again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" --package "$here/build"
rc=0
(cd "$here/build" && ctest --output-on-failure -j2 --timeout 900) || rc=1

"$here/scripts/setup.sh" "$here/build-asan" -DQUORVANE_SANITIZE=ON -DQUORVANE_WITH_GUI=OFF -DQUORVANE_BUILD_BENCH=OFF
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
