#!/usr/bin/env bash
# The main job on the embedded default, a sparse 64 GiB disk image: initialise it, create a FAT32
# partition over the whole free region and format it, show the map before and after, and check
# the new partition with fsck.fat.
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

# A field of one region from scan --json.
region_field() {
  python3 -c 'import json, sys; print(json.load(sys.stdin)[int(sys.argv[1])][sys.argv[2]])' "$1" "$2"
}

"$cli" init "$image" --yes
echo
echo "The map before:"
"$cli" scan "$image"
size=$("$cli" scan "$image" --json | region_field 0 max_mb)
echo
echo "Creating a FAT32 partition of $size MB over the whole free region:"
"$cli" create "$image" --region 0 --size "$size" --label QUORVANE --quick --yes
echo
echo "The map after:"
"$cli" scan "$image"
start=$("$cli" scan "$image" --json | region_field 0 start)
end=$("$cli" scan "$image" --json | region_field 0 end)
echo
sfdisk --dump "$image"
echo
if [ "$(id -u)" = 0 ]; then
  # fsck.fat reads a device: a loop device over exactly the partition's bytes.
  loop=$(losetup -f --show -r -o "$start" --sizelimit $((end - start)) "$image")
  trap 'losetup -d "$loop"' EXIT
  echo "fsck.fat -n on the partition (bytes $start to $end, through $loop):"
  fsck.fat -n "$loop"
  echo
  blkid -p "$loop"
else
  echo "Not root: no loop device for fsck.fat; mtools reads the partition instead."
  MTOOLS_SKIP_CHECK=1 minfo -i "$image@@$start" ::
fi
echo "Image size on disk: $(du -h "$image" | cut -f1) (sparse)"
