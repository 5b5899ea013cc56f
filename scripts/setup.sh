#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine (as root) and builds it.
#   scripts/setup.sh [--package] [BUILD_DIR] [extra cmake args...]
# --package configures the build as the Debian package's is (scripts/package-options.sh), so that
# scripts/package.sh BUILD_DIR makes the package from it without compiling again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
package=
if [ "${1:-}" = --package ]; then
  package=1
  shift
fi
build=${1:-$here/build}
shift || true

mapfile -t pkgs < <(grep -v '^\s*#' "$here/scripts/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -n "$package" ]; then
  # shellcheck source=scripts/package-options.sh
  source "$here/scripts/package-options.sh"
  qv_package_options
  set -- "${qv_package_options[@]}" "$@"
fi
# The build type given among the extra arguments (or the package's options) comes after this one.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
