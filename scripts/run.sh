#!/usr/bin/env bash
# Installs, builds and runs the main job on the embedded default: a sparse 64 GiB disk image.
#   scripts/run.sh [IMAGE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
exec "$here/scripts/demo.sh" "$here/build" "${1:-$here/out/quorvane-demo.img}"
