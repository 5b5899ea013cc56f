#!/usr/bin/env bash
# Takes a picture of the controls gallery as a real X11 window, on a virtual X server (Xvfb).
#   scripts/screenshot-gallery.sh [BUILD_DIR] [OUT.png]
# Builds the gallery first when it is missing. The picture is read back from the X server, so it
# shows what the window system shows.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=${2:-$here/out/gallery.png}
gallery="$build/controls/gallery/quorvane-gallery"

if [ ! -x "$gallery" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target quorvane-gallery
fi
command -v xvfb-run >/dev/null || { echo "screenshot-gallery: xvfb-run is missing (package xvfb)" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$gallery" --screenshot "$out"
