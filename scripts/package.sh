#!/usr/bin/env bash
# Builds the Debian package out/quorvane_<version>_<arch>.deb and checks it: the desktop entry
# with desktop-file-validate, the catalogue entry with appstreamcli, the whole package with
# lintian (no errors; what else it reports, and why we accept it, is listed in the README).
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
debs=("$build"/package/quorvane_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "package: CPack made no single package" >&2; exit 1; }
mkdir -p "$here/out"
rm -f "$here"/out/quorvane_*.deb
cp "${debs[0]}" "$here/out/"
deb="$here/out/$(basename "${debs[0]}")"
echo "Built $deb"

# What the package holds, checked where it will lie.
rc=0
view=$(mktemp -d)
trap 'rm -rf "$view"' EXIT
dpkg-deb -x "$deb" "$view"
desktop-file-validate "$view/usr/share/applications/quorvane.desktop" || rc=1
appstreamcli validate --no-net --pedantic "$view/usr/share/metainfo/org.quorvane.quorvane.metainfo.xml" || rc=1
# lintian fails on errors only; the warnings and notes it prints are the ones the README lists
# as accepted. It would rather not run as root, so it runs as nobody where it can.
as_user=()
[ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || as_user=(setpriv --reuid nobody --regid nogroup --clear-groups env HOME=/tmp)
"${as_user[@]}" lintian --info --display-info --pedantic "$deb" || rc=1
exit $rc
