#!/usr/bin/env bash
# The main job on the embedded default: a sparse 64 GiB disk image formatted FAT32 through the
# engine, then checked by fsck.fat.
#   scripts/demo.sh BUILD_DIR IMAGE
set -euo pipefail
build=$1
image=$2
cli="$build/cli/quorvane-cli"
mkdir -p "$(dirname "$image")"
if [ ! -e "$image" ]; then
  truncate -s 64G "$image"
  echo "Created the sparse 64 GiB image $image"
fi
"$cli" format "$image" --label QUORVANE --quick --yes
echo
echo "fsck.fat -n $image:"
fsck.fat -n "$image"
echo
blkid -p "$image"
echo "Image size on disk: $(du -h "$image" | cut -f1) (sparse)"
