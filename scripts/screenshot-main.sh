#!/usr/bin/env bash
# Takes the README's picture of the main window as a real X11 window on a virtual X server
# (Xvfb): a sparse 64 GiB disk image with one 32 GiB FAT32 partition, that partition selected.
#   scripts/screenshot-main.sh [BUILD_DIR] [OUT.png] [SCALE] [MODE]
# SCALE (1 when not given) is Qt's scale factor, as on a high-density screen: at 2 the picture has
# twice the pixels each way (docs/screenshot-main-scale2.png). MODE "reason" adds a Linux partition
# after the FAT32 one and selects it, so that the status line gives its reason; "english" does the
# same in English; without MODE the FAT32 partition is selected, in Japanese. Builds the program and the command
# line first when they are missing. Only the image in a temporary folder is written; the
# machine's own drives are not listed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=${2:-$here/docs/screenshot-main.png}
scale=${3:-1}
mode=${4:-}
program="$build/ui/quorvane"
cli="$build/cli/quorvane-cli"

if [ ! -x "$program" ] || [ ! -x "$cli" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j2 --target quorvane quorvane-cli
fi
command -v xvfb-run >/dev/null || { echo "screenshot-main: xvfb-run is missing (package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image="$work/quorvane-demo.img"
truncate -s 64G "$image"
"$cli" create "$image" --region 0 --size 32768 --label QUORVANE --quick --yes >/dev/null 2>&1
select=0
case "$mode" in
  "") ;;
  reason | english)
    command -v sfdisk >/dev/null || { echo "screenshot-main: sfdisk is missing (package fdisk)" >&2; exit 1; }
    echo 'size=8GiB, type=83' | sfdisk --append -q --no-reread --no-tell-kernel "$image" >/dev/null
    select=1
    ;;
  *) echo "screenshot-main: MODE is reason or english" >&2; exit 2 ;;
esac
if [ "$mode" = english ]; then
  export LANGUAGE=en LANG=en_US.UTF-8 LC_ALL=
else
  export LANGUAGE= LANG=ja_JP.UTF-8 LC_ALL=
fi

mkdir -p "$(dirname "$out")" "$work/run"
chmod 0700 "$work/run"
export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$work/run"
export QT_SCALE_FACTOR="$scale"
xvfb-run -a -s "-screen 0 2048x1536x24 -nolisten tcp" \
  "$program" --images-only --screenshot "$out" --drive -1 --select "$select" "$image"
echo "Wrote $out"
