#!/usr/bin/env bash
# The launcher end to end, as a desktop user meets it: an unprivileged user (nobody) starts
# bin/quorvane on an X11 display (Xvfb) and on a Wayland compositor (weston, headless), pkexec
# asks polkit, and the window comes up as root on the user's display and saves its picture.
#   tests/launcher/display_test.sh PREFIX
# PREFIX holds an install: the package's /usr, or a `cmake --install --prefix` stage. pkexec needs
# polkitd on a system bus; the test runs in a mount namespace of its own, with a /run of its own
# that starts empty as on a fresh machine, its own dbus-daemon and polkitd, and a polkit rule in a private
# /etc/polkit-1/rules.d that lets nobody run this one action without a password, so none of it
# is seen outside the test. Needs root. Exit status 77: the machine cannot run it.
set -euo pipefail
prefix=$(cd "$1" && pwd)
action=org.quorvane.quorvane

if [ -z "${QV_DISPLAY_TEST_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "display_test: needs root"; exit 77; }
  for tool in unshare setpriv Xvfb weston dbus-daemon dbus-send pkexec python3; do
    command -v "$tool" >/dev/null || { echo "display_test: $tool is missing"; exit 77; }
  done
  [ -x /usr/lib/polkit-1/polkitd ] || { echo "display_test: polkitd is missing"; exit 77; }
  QV_DISPLAY_TEST_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi

# The new namespace started with a copy of every mount on the machine, those of other tests'
# loop devices included; that copy would keep their file systems busy after they unmount
# them. Let go of them here (only in this namespace).
awk '{ for (i = 7; $i != "-"; i++) {} if ($(i + 2) ~ /^\/dev\/loop/) print $5 }' /proc/self/mountinfo |
  sort -r | while read -r target; do umount -l "$(printf '%b' "$target")" 2>/dev/null || true; done
# Nothing that the machine or an earlier run left in /run is seen (the window's lock, the root
# side's folder), and nothing is left there.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/dbus
mkdir -m 1777 /run/lock

work=$(mktemp -d /tmp/qv-display-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "display_test: FAIL: $*"; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
as_user() { setpriv --reuid nobody --regid nogroup --clear-groups "$@"; }

# The user's home and runtime folder, private to nobody as on a desktop.
mkdir -m 700 "$work/home" "$work/run"
chown nobody:nogroup "$work/home" "$work/run"

# A disk image with an empty partition table to show.
truncate -s 1G "$work/disk.img"
"$prefix/bin/quorvane-cli" init "$work/disk.img" --yes >/dev/null 2>&1 || fail "cannot make the disk image"

# polkit on a system bus of the test's own, with a rule folder of its own.
mkdir -p /etc/polkit-1/rules.d
mount -t tmpfs -o mode=0700 tmpfs /etc/polkit-1/rules.d
chown polkitd:root /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/10-quorvane-test.rules <<EOF
polkit.addRule(function(action, subject) {
  if (action.id == "$action" && subject.user == "nobody") return polkit.Result.YES;
});
EOF
policy="$prefix/share/polkit-1/actions/$action.policy"
[ -f "$policy" ] || fail "no polkit action at $policy"
if [ ! "$policy" -ef "/usr/share/polkit-1/actions/$action.policy" ]; then
  # A staged install: polkitd reads actions from /usr/share only.
  mount -t tmpfs -o mode=0755 tmpfs /usr/share/polkit-1/actions
  cp "$policy" /usr/share/polkit-1/actions/
fi
dbus-daemon --system --nofork --nopidfile 2>"$work/dbus.log" &
pids+=($!)
wait_for 10 test -S /run/dbus/system_bus_socket || fail "the system bus did not start"
# polkitd starts as root and drops to its own user itself.
/usr/lib/polkit-1/polkitd --no-debug &
pids+=($!)
wait_for 20 sh -c "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 | grep -q true" ||
  fail "polkitd did not take its name on the bus"

# Starts the launcher as nobody in the work folder with the given session variables; relative
# image and picture paths show that the window runs in the user's folder, not pkexec's.
launch() {
  (cd "$work" && as_user env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" "$@" \
    "$prefix/bin/quorvane" --images-only --screenshot "$picture" disk.img)
}
check_picture() {
  [ -s "$work/$picture" ] || fail "$1: no picture"
  [ "$(stat -c %u "$work/$picture")" = 0 ] || fail "$1: the window did not run as root"
  head -c 8 "$work/$picture" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "$1: not a PNG"
  echo "display_test: $1: the window ran as root on the user's display"
}

# X11: Xvfb with a cookie that only the user's authority file holds. The entry names no display
# number, so it fits whichever display Xvfb picks.
python3 - "$work/xauth" <<'PY'
import os, struct, sys
def field(b): return struct.pack(">H", len(b)) + b
entry = struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(os.urandom(16))
open(sys.argv[1], "wb").write(entry)
PY
install -o nobody -g nogroup -m 600 "$work/xauth" "$work/home/.Xauthority"
Xvfb -displayfd 3 -auth "$work/xauth" -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 20 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start"
display=":$(head -1 "$work/display")"
picture=x11.png
launch DISPLAY="$display" || fail "X11: the launcher ended with $?"
check_picture "X11 ($display)"

# Wayland: a headless weston of the user's, with no X server beside it.
setpriv --reuid nobody --regid nogroup --clear-groups env XDG_RUNTIME_DIR="$work/run" weston --backend=headless-backend.so --socket=wayland-qv \
  --idle-time=0 --no-config >"$work/weston.log" 2>&1 &
pids+=($!)
wait_for 20 test -S "$work/run/wayland-qv" || { cat "$work/weston.log"; fail "weston did not start"; }
picture=wayland.png
launch XDG_RUNTIME_DIR="$work/run" WAYLAND_DISPLAY=wayland-qv || fail "Wayland: the launcher ended with $?"
check_picture "Wayland"

# A compositor socket the user does not own is refused on the root side, and the window does
# not start: root must not show itself on a display that someone else controls.
mkdir -m 755 "$work/foreign"
python3 -c 'import socket, sys, time; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(); time.sleep(600)' \
  "$work/foreign/wayland-root" &
pids+=($!)
wait_for 10 test -S "$work/foreign/wayland-root" || fail "no socket to refuse"
picture=refused.png
rc=0
launch WAYLAND_DISPLAY="$work/foreign/wayland-root" 2>"$work/refused.err" || rc=$?
[ "$rc" = 1 ] || fail "another user's socket: the launcher ended with $rc, not 1"
grep -q "refused the Wayland socket" "$work/refused.err" || fail "no refusal: $(cat "$work/refused.err")"
[ ! -e "$work/$picture" ] || fail "the window started on another user's socket"
echo "display_test: another user's Wayland socket is refused"
