#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: the format check, the normal build (GCC), then
# every program again built by Clang under AddressSanitizer and UndefinedBehaviorSanitizer, with
# the engine's, the command line's and the update client's tests run there, then the programs
# compiled once more as a Release build (GCC, -O3), then a short fuzzing run of the
# partition-table reader, then the Debian packages: built and checked (desktop-file-validate,
# appstreamcli, lintian), installed on this machine with apt-get, run, and removed again. The
# normal build is configured as the packages' is (Debian's build flags, no self-update client),
# so the packages are made from the programs the tests ran, without compiling them again; the
# sanitizer build keeps the update client, the default for installs outside a package manager,
# and runs its tests. Every build treats every warning as an error, so the code stays clean for
# both compilers and for the optimiser's deeper look at -O3.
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
# The About box's update button, which only this build has (the packaged build has none).
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j2 --timeout 900 -L about-update) || rc=1

# A Release build (-O3, where GCC's deeper analysis finds warnings the other levels do not) of
# the programs, without the tests, so that every standard build type stays clean.
"$here/scripts/setup.sh" "$here/build-release" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF \
  -DQUORVANE_BUILD_BENCH=OFF || rc=1

if [ -x "$here/scripts/fuzz.sh" ]; then
  "$here/scripts/fuzz.sh" 60 || rc=1
fi

if "$here/scripts/package.sh" "$here/build"; then
  "$here/scripts/package-test.sh" || rc=1
else
  rc=1
fi
exit $rc
