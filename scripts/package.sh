#!/usr/bin/env bash
# Builds the Debian packages out/quorvane-cli_<version>_<arch>.deb (the command line, no Qt) and
# out/quorvane_<version>_<arch>.deb (the window, which depends on the first) and checks them: the
# desktop entry with desktop-file-validate, the catalogue entry with appstreamcli, each package
# with lintian (no errors; what else it reports, and why we accept it, is listed in the README).
#   scripts/package.sh [BUILD_DIR]
# The build (build-package/ unless given) uses Debian's build flags, hardening included
# (scripts/package-options.sh); CPack installs it into /usr and dpkg-shlibdeps computes the
# library dependencies from the programs. A new build leaves the tests and benchmarks out; a
# build that scripts/setup.sh --package made keeps them, and its programs are packaged as they
# are (scripts/test.sh does this, so that CI compiles them once).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-package}

# shellcheck source=scripts/package-options.sh
source "$here/scripts/package-options.sh"
qv_package_options
extra=()
[ -f "$build/CMakeCache.txt" ] || extra=(-DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF)
cmake -S "$here" -B "$build" -G Ninja "${qv_package_options[@]}" "${extra[@]}" >/dev/null
cmake --build "$build" -j2
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$here/out"
rm -f "$here"/out/quorvane_*.deb "$here"/out/quorvane-cli_*.deb
debs=()
for name in quorvane-cli quorvane; do
  made=("$build"/package/${name}_*.deb)
  [ ${#made[@]} = 1 ] && [ -f "${made[0]}" ] || { echo "package: CPack made no single $name package" >&2; exit 1; }
  cp "${made[0]}" "$here/out/"
  debs+=("$here/out/$(basename "${made[0]}")")
  echo "Built ${debs[-1]}"
done

# What the package holds, checked where it will lie.
rc=0
view=$(mktemp -d)
trap 'rm -rf "$view"' EXIT
dpkg-deb -x "${debs[1]}" "$view"
desktop-file-validate "$view/usr/share/applications/org.quorvane.quorvane.desktop" || rc=1
appstreamcli validate --no-net --pedantic "$view/usr/share/metainfo/org.quorvane.quorvane.metainfo.xml" || rc=1
# lintian fails on errors only; the warnings and notes it prints are the ones the README lists
# as accepted. It would rather not run as root, so it runs as nobody where it can.
as_user=()
[ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || as_user=(setpriv --reuid nobody --regid nogroup --clear-groups env HOME=/tmp)
"${as_user[@]}" lintian --info --display-info --pedantic "${debs[@]}" || rc=1
exit $rc
