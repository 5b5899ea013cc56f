#!/usr/bin/env bash
# Installs the package that scripts/package.sh built on this machine, runs what it installed, and
# removes it again: apt-get install ./out/quorvane_*.deb, the command line, the window's picture
# under Xvfb and offscreen, the launcher through pkexec on X11 and Wayland, the self-update
# leaving the package's files alone, then apt-get remove. Needs root on a Debian 12 machine where
# the package is not installed yet (CI's machine is that fresh Debian).
#   scripts/package-test.sh [PACKAGE.deb]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls "$here"/out/quorvane_*.deb 2>/dev/null | head -1)}
[ -f "$deb" ] || { echo "package-test: no package; run scripts/package.sh first" >&2; exit 1; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
[ "$(id -u)" = 0 ] || { echo "package-test: needs root (it installs the package)" >&2; exit 1; }
if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q "ok installed"; then
  echo "package-test: quorvane is installed already; this test installs and removes it, so remove it first" >&2
  exit 1
fi
version=$(dpkg-deb -f "$deb" Version)

work=$(mktemp -d /tmp/qv-package-XXXXXX)
chmod 755 "$work"
mkdir -m 700 "$work/run"
server=
cleanup() {
  [ -z "$server" ] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
  # Whatever failed, the machine is left without the package.
  if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q "ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quorvane >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
rc=0
pass() { echo "package-test: ok: $*"; }
fail() { echo "package-test: FAIL: $*"; rc=1; }

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "package-test: apt-get install failed"; exit 1; }
pass "apt-get install $(basename "$deb")"

# Every part where the desktop and the man command look for it.
for f in /usr/bin/quorvane /usr/bin/quorvane-cli /usr/libexec/quorvane/quorvane \
         /usr/libexec/quorvane/quorvane-root /usr/libexec/quorvane/quorvane-cli-update; do
  [ -x "$f" ] || fail "$f is missing"
done
png_size() { python3 -c 'import struct, sys; w, h = struct.unpack(">II", open(sys.argv[1], "rb").read(24)[16:24]); print(f"{w}x{h}")' "$1"; }
for size in 16 22 24 32 48 64 128 256; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/quorvane.png
  [ -f "$icon" ] && [ "$(png_size "$icon")" = "${size}x${size}" ] || fail "no ${size}x${size} icon"
done
for f in /usr/share/man/man1/quorvane.1.gz /usr/share/man/man1/quorvane-cli.1.gz \
         /usr/share/doc/quorvane/copyright /usr/share/doc/quorvane/changelog.gz; do
  [ -s "$f" ] || fail "$f is missing"
done
desktop=/usr/share/applications/quorvane.desktop
desktop-file-validate "$desktop" || fail "desktop entry"
exec_path=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ "$exec_path" = /usr/bin/quorvane ] || fail "the desktop entry starts $exec_path"
for key in 'Name\[ja\]' 'GenericName\[ja\]' 'Comment\[ja\]' 'Keywords\[ja\]'; do
  grep -q "^$key=" "$desktop" || fail "the desktop entry has no $key from po/ja.po"
done
grep -q '<message xml:lang="ja">' /usr/share/polkit-1/actions/org.quorvane.quorvane.policy ||
  fail "the polkit action has no Japanese message from po/ja.po"
grep -q '<summary xml:lang="ja">' /usr/share/metainfo/org.quorvane.quorvane.metainfo.xml ||
  fail "the metainfo has no Japanese summary from po/ja.po"
policy_path=$(sed -n 's:.*exec.path">\([^<]*\)<.*:\1:p' /usr/share/polkit-1/actions/org.quorvane.quorvane.policy)
[ "$policy_path" = /usr/libexec/quorvane/quorvane-root ] || fail "the polkit action names $policy_path"
appstreamcli validate --no-net /usr/share/metainfo/org.quorvane.quorvane.metainfo.xml >/dev/null || fail "metainfo"
grep -q "<release version=\"$version\"" /usr/share/metainfo/org.quorvane.quorvane.metainfo.xml ||
  fail "the metainfo does not name release $version"
pass "installed files, desktop entry, polkit action and metainfo"

# The command line.
out=$(quorvane-cli --version 2>&1) && grep -qF "$version" <<<"$out" && pass "quorvane-cli --version: $out" ||
  fail "quorvane-cli --version: $out"
quorvane-cli drives >"$work/drives.txt" 2>&1 && pass "quorvane-cli drives" || { cat "$work/drives.txt"; fail "quorvane-cli drives"; }
truncate -s 1G "$work/disk.img"
if quorvane-cli init "$work/disk.img" --yes >"$work/init.txt" 2>&1 &&
   quorvane-cli scan "$work/disk.img" --json | grep -q '"creatable": true'; then
  pass "quorvane-cli init and scan on a disk image"
else
  cat "$work/init.txt"; fail "quorvane-cli init and scan"
fi

# The window's picture, started as root as the desktop's launcher would after pkexec: on a
# virtual X server, and with Qt's offscreen platform.
if (cd "$work" && XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
      quorvane --images-only --screenshot x11.png disk.img) >"$work/x11.log" 2>&1 && [ -s "$work/x11.png" ]; then
  pass "quorvane --screenshot under Xvfb"
else
  cat "$work/x11.log"; fail "quorvane --screenshot under Xvfb"
fi
if (cd "$work" && XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen quorvane --images-only --screenshot offscreen.png disk.img) \
      >"$work/offscreen.log" 2>&1 && [ -s "$work/offscreen.png" ]; then
  pass "quorvane --screenshot offscreen"
else
  cat "$work/offscreen.log"; fail "quorvane --screenshot offscreen"
fi

# A user starts it: pkexec, then the window as root on the user's X11 and Wayland displays.
"$here/tests/launcher/display_test.sh" /usr || fail "the launcher through pkexec"

# The self-update on a package's files: a newer signed release on a local server is not switched
# in; the package manager updates this installation. Every installed file stays as it was.
dpkg-query -L quorvane | while read -r f; do [ -f "$f" ] && [ ! -L "$f" ] && sha256sum "$f"; done >"$work/before.sha256" || true
ls -A /usr/bin /usr/libexec/quorvane >"$work/before.ls"
release="$work/release"
mkdir "$release"
printf '99.0.0.0' >"$release/update.txt"
echo "release notes" >"$release/readme.txt"
openssl genpkey -algorithm ed25519 -out "$work/release.key" 2>/dev/null
for name in quorvane quorvane-root quorvane-cli-update quorvane-cli quorvane-launcher; do
  cp /usr/bin/true "$release/$name"
  cat "$release/update.txt" "$release/$name" >"$work/message"
  openssl pkeyutl -sign -inkey "$work/release.key" -rawin -in "$work/message" -out "$release/$name.sig"
done
python3 "$here/tests/update/update_server.py" "$release" >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
update_rc=0
NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 quorvane-cli update --base "http://127.0.0.1:$port/download/Quorvane/" --yes \
  >"$work/update.out" 2>&1 </dev/null || update_rc=$?
if [ "$update_rc" = 1 ] && grep -qiE "package manager|apt|dpkg|パッケージ" "$work/update.out"; then
  pass "quorvane-cli update refuses: $(tr '\n' ' ' <"$work/update.out")"
else
  fail "quorvane-cli update on the package's files ended with $update_rc: $(cat "$work/update.out")"
fi
dpkg-query -L quorvane | while read -r f; do [ -f "$f" ] && [ ! -L "$f" ] && sha256sum "$f"; done >"$work/after.sha256" || true
ls -A /usr/bin /usr/libexec/quorvane >"$work/after.ls"
cmp -s "$work/before.sha256" "$work/after.sha256" || fail "the update changed installed files"
cmp -s "$work/before.ls" "$work/after.ls" || fail "the update left files beside the programs: $(diff "$work/before.ls" "$work/after.ls")"
verify=$(dpkg --verify quorvane 2>&1) && [ -z "$verify" ] && pass "dpkg --verify quorvane is clean after the update" ||
  fail "dpkg --verify quorvane: $verify"

# Removal leaves nothing of the package behind.
apt-get remove -y -qq quorvane >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
status=$(dpkg-query -W -f='${Status}' quorvane 2>/dev/null || true)
case "$status" in *"not-installed"* | "") pass "apt-get remove quorvane" ;; *) fail "after apt-get remove: $status" ;; esac
for f in /usr/bin/quorvane /usr/bin/quorvane-cli /usr/libexec/quorvane /usr/share/applications/quorvane.desktop \
         /usr/share/polkit-1/actions/org.quorvane.quorvane.policy /usr/share/doc/quorvane; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done
exit $rc
