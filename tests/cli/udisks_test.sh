#!/usr/bin/env bash
# --unmount through udisks2, as on a desktop: the command asks udisksd on the system bus to let go
# of a mounted partition, then formats it; a partition that a process uses stays mounted, the
# process is named and nothing is written.
#   tests/cli/udisks_test.sh QUORVANE_CLI
# udisksd learns of block devices from udev's database and events, and answers an unmount only
# once udev has seen the change it causes. The test runs in mount and network namespaces of its
# own, with a /run of its own that starts empty, as on a fresh machine: /run/dbus with its own
# system bus, /run/udev with a udev daemon whose only rule reads the file systems of the test's
# own loop device (no other device on the machine is probed), and udisksd. Its network namespace
# keeps that daemon's events from listeners outside. Needs root. Exit status 77: the machine
# cannot run it.
set -euo pipefail
cli=$(realpath "$1")

if [ -z "${QV_UDISKS_TEST_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "udisks_test: needs root"; exit 77; }
  for tool in unshare dbus-daemon dbus-send udevadm losetup partx sfdisk mkfs.ext4 fsck.fat; do
    command -v "$tool" >/dev/null || { echo "udisks_test: $tool is missing"; exit 77; }
  done
  for daemon in /usr/libexec/udisks2/udisksd /lib/systemd/systemd-udevd; do
    [ -x "$daemon" ] || { echo "udisks_test: $daemon is missing"; exit 77; }
  done
  QV_UDISKS_TEST_NS=1 exec unshare --mount --net --propagation private "$0" "$@"
fi

# The new namespace started with a copy of every mount on the machine, those of other tests' loop
# devices included; that copy would keep their file systems busy after they unmount them. Let go
# of them here (only in this namespace).
awk '{ for (i = 7; $i != "-"; i++) {} if ($(i + 2) ~ /^\/dev\/loop/) print $5 }' /proc/self/mountinfo |
  sort -r | while read -r target; do umount -l "$(printf '%b' "$target")" 2>/dev/null || true; done
# Nothing that the machine or an earlier run left in /run is seen, and nothing is left there.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/udev /run/udev/rules.d /run/dbus
mkdir -m 1777 /run/lock

work=$(mktemp -d /tmp/qv-udisks-XXXXXX)
# What the program keeps about drives (its journal of changes) stays in the test's folder.
export QUORVANE_STATE_DIR="$work/state"
pids=()
loop=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  umount "$work"/p1 "$work"/p2 2>/dev/null || true
  if [ -n "$loop" ]; then partx -d "$loop" 2>/dev/null || true; losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "udisks_test: FAIL: $*"; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
mounted() { findmnt -rn -S "$1" >/dev/null; }

# A drive with two ext4 partitions on a loop device of our own.
truncate -s 96M "$work/drive.img"
printf 'start=2048,size=40M,type=83\nstart=83968,type=83\n' | sfdisk -q "$work/drive.img"
loop=$(losetup -f --show "$work/drive.img")
name=${loop#/dev/}

# udev, knowing only our device: the rule folders it reads are hidden but for the test's own.
for rules in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
  if [ -d "$rules" ] && ! mountpoint -q "$rules"; then mount -t tmpfs -o mode=0755 tmpfs "$rules"; fi
done
echo "SUBSYSTEM==\"block\", KERNEL==\"$name|${name}p[0-9]*\", IMPORT{builtin}=\"blkid\"" >/run/udev/rules.d/50-qv-test.rules
/lib/systemd/systemd-udevd 2>"$work/udevd.log" &
pids+=($!)
wait_for 10 test -S /run/udev/control || fail "udevd did not start"

partx -u "$loop"
mkfs.ext4 -q -F "${loop}p1"
mkfs.ext4 -q -F "${loop}p2"
udevadm trigger --action=change "$loop" "${loop}p1" "${loop}p2"
udevadm settle --timeout=20

# The system bus and udisksd on it.
dbus-daemon --system --nofork --nopidfile 2>"$work/dbus.log" &
pids+=($!)
wait_for 10 test -S /run/dbus/system_bus_socket || fail "the system bus did not start"
/usr/libexec/udisks2/udisksd >"$work/udisksd.log" 2>&1 &
pids+=($!)
wait_for 30 sh -c "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.UDisks2 | grep -q true" ||
  { cat "$work/udisksd.log"; fail "udisksd did not take its name on the bus"; }
wait_for 20 dbus-send --system --print-reply --dest=org.freedesktop.UDisks2 \
  "/org/freedesktop/UDisks2/block_devices/${name}p1" org.freedesktop.DBus.Properties.Get \
  string:org.freedesktop.UDisks2.Block string:Device || fail "udisksd does not know ${loop}p1"

mkdir "$work/p1" "$work/p2"
mount -o ro "${loop}p1" "$work/p1"
mount -o ro "${loop}p2" "$work/p2"
export LANG=C.UTF-8 LANGUAGE=en
unset LC_ALL LC_MESSAGES

# Without --unmount: refused, nothing written, and the refusal says how.
before=$(sha256sum <"$work/drive.img")
rc=0
"$cli" format "${loop}p1" --quick --yes >"$work/out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "format without --unmount ended with $rc: $(cat "$work/out")"
grep -q -- "--unmount" "$work/out" || fail "the refusal does not mention --unmount: $(cat "$work/out")"
[ "$(sha256sum <"$work/drive.img")" = "$before" ] || fail "a refused format changed the drive"

# With --unmount: udisksd unmounts the first partition, the format proceeds; the second stays.
started=$SECONDS
"$cli" format "${loop}p1" --quick --yes --unmount >"$work/out" 2>&1 || fail "format --unmount: $(cat "$work/out")"
grep -q "Unmount ${loop}p1 on $work/p1?" "$work/out" || fail "no notice names the mount point: $(cat "$work/out")"
grep -q "Unmounted ${loop}p1 on behalf of uid 0" "$work/udisksd.log" ||
  fail "udisksd did not unmount it: $(cat "$work/udisksd.log")"
! mounted "${loop}p1" || fail "${loop}p1 is still mounted"
mounted "${loop}p2" || fail "${loop}p2 was unmounted too"
fsck.fat -n "${loop}p1" >/dev/null || fail "fsck.fat does not accept the new volume"
echo "udisks_test: udisksd unmounted ${loop}p1 and the format went on ($((SECONDS - started)) s)"

# A process working in the second partition keeps it mounted: named, nothing written.
(cd "$work/p2" && exec sleep 600) &
holder=$!
pids+=($holder)
wait_for 10 test "$(readlink "/proc/$holder/cwd")" = "$work/p2" || fail "the holder did not start"
before=$(sha256sum <"$work/drive.img")
rc=0
"$cli" init "$loop" --yes --unmount >"$work/out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "init with a held partition ended with $rc: $(cat "$work/out")"
grep -q "${loop}p2 is in use by process $holder (sleep)" "$work/out" || fail "the holder is not named: $(cat "$work/out")"
mounted "${loop}p2" || fail "${loop}p2 was unmounted while in use"
[ "$(sha256sum <"$work/drive.img")" = "$before" ] || fail "a refused init changed the drive"
echo "udisks_test: a process in ${loop}p2 is named, and nothing was written"

# Let go, the whole drive unmounts through udisksd and is initialised.
kill "$holder"
wait "$holder" 2>/dev/null || true
"$cli" init "$loop" --yes --unmount >"$work/out" 2>&1 || fail "init --unmount: $(cat "$work/out")"
grep -q "Unmounted ${loop}p2 on behalf of uid 0" "$work/udisksd.log" || fail "udisksd did not unmount ${loop}p2"
! mounted "${loop}p2" || fail "${loop}p2 is still mounted"
echo "udisks_test: init --unmount went through udisksd"
