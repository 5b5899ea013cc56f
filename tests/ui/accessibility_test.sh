#!/usr/bin/env bash
# The window as a screen reader meets it: the program runs on an X11 display (Xvfb) with its own
# session bus and accessibility bus, and tests/ui/accessibility_probe.py reads the AT-SPI tree,
# selects regions of the map through it and checks what a reader would say.
#   tests/ui/accessibility_test.sh PROGRAM
# Runs in a mount namespace with a /run of its own, so the program's single-instance lock is
# neither held by nor kept from a copy started elsewhere on the machine. Needs root. Exit
# status 77: the machine cannot run it.
set -euo pipefail
program=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${QV_A11Y_TEST_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "accessibility_test: needs root"; exit 77; }
  for tool in unshare Xvfb dbus-daemon sfdisk mkfs.fat; do
    command -v "$tool" >/dev/null || { echo "accessibility_test: $tool is missing"; exit 77; }
  done
  [ -x /usr/libexec/at-spi-bus-launcher ] || { echo "accessibility_test: at-spi2-core is missing"; exit 77; }
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "accessibility_test: python3-pyatspi is missing"; exit 77; }
  QV_A11Y_TEST_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 1777 /run/lock

work=$(mktemp -d /tmp/qv-a11y-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work/run" HOME="$work"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# A drive of 2 GiB: a 1 GiB FAT32 partition, then free space.
image="$work/disk.img"
truncate -s 2G "$image"
printf 'start=2048, size=2097152, type=c\n' | sfdisk -q --no-reread --no-tell-kernel "$image" >/dev/null
mkfs.fat -F 32 -n DATA --offset 2048 "$image" $((2097152 / 2)) >/dev/null 2>&1

# Xvfb picks a display number no one uses and writes it once it takes connections.
Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "accessibility_test: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$work/bus" 4>"$work/bus.pid"
pids+=($(cat "$work/bus.pid"))
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
pids+=($!)

# The program in English (C locale), then in Japanese: the probe compares the texts of each.
status=0
for language in en ja; do
  locale=C
  [ "$language" = ja ] && locale=ja_JP.UTF-8
  LANG=$locale LC_ALL=$locale QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb \
    "$program" --images-only "$image" >"$work/program.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
  QV_A11Y_LANGUAGE=$language /usr/bin/python3 "$here/accessibility_probe.py" || status=$?
  if [ "$status" != 0 ]; then
    echo "--- program ($language)"; cat "$work/program.log"
    echo "--- at-spi"; cat "$work/atspi.log"
    break
  fi
  # One copy at a time: the program holds a single-instance lock.
  kill "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
done
exit "$status"
