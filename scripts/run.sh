#!/usr/bin/env bash
# Installs, builds and runs the main job on the embedded default: a sparse 64 GiB disk image.
# With a display, the window opens on that image; without one, the command-line demo runs.
#   scripts/run.sh [IMAGE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
image=${1:-$here/out/quorvane-demo.img}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$here/build/ui/quorvane" ]; then
  mkdir -p "$(dirname "$image")"
  [ -e "$image" ] || truncate -s 64G "$image"
  exec "$here/build/ui/quorvane" "$image"
fi
exec "$here/scripts/demo.sh" "$here/build" "$image"
