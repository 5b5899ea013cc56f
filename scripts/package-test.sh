#!/usr/bin/env bash
# Installs the packages that scripts/package.sh built on this machine, runs what they installed,
# and removes them again: first quorvane-cli alone (its dependencies hold no Qt, down to the last
# package apt would bring), the command line; then quorvane, the window's picture under Xvfb and
# offscreen, the launcher through pkexec on X11 and Wayland, the update command leaving the
# packages' files alone, then apt-get purge (the window's package has a postrm, which dpkg keeps
# until a purge). Needs root on a Debian 12 machine where the packages are not installed yet
# (CI's machine is that fresh Debian).
#   scripts/package-test.sh [OUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$here/out}" && pwd)
cli_deb=$(ls "$out"/quorvane-cli_*.deb 2>/dev/null | head -1)
gui_deb=$(ls "$out"/quorvane_*.deb 2>/dev/null | head -1)
[ -f "$cli_deb" ] && [ -f "$gui_deb" ] || { echo "package-test: no packages in $out; run scripts/package.sh first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "package-test: needs root (it installs the packages)" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
for p in quorvane quorvane-cli; do
  if installed "$p"; then
    echo "package-test: $p is installed already; this test installs and removes it, so remove it first" >&2
    exit 1
  fi
done
version=$(dpkg-deb -f "$gui_deb" Version)

work=$(mktemp -d /tmp/qv-package-XXXXXX)
chmod 755 "$work"
mkdir -m 700 "$work/run"
cleanup() {
  rm -rf "$work"
  # Whatever failed, the machine is left without the packages.
  if installed quorvane || installed quorvane-cli; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quorvane quorvane-cli >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
rc=0
pass() { echo "package-test: ok: $*"; }
fail() { echo "package-test: FAIL: $*"; rc=1; }
export DEBIAN_FRONTEND=noninteractive

# The command line's package brings no Qt: neither its own dependencies nor anything they need in
# turn, as apt would resolve them on a minimal system.
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
mapfile -t cli_closure < <(sed 's/([^)]*)//g; s/|/,/g' <<<"$cli_depends" | tr ',' '\n' | tr -d ' ' | sed '/^$/d' |
  xargs apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances 2>/dev/null | grep -v '^ ' | sort -u)
if [ ${#cli_closure[@]} -gt 0 ] && ! printf '%s\n' "${cli_closure[@]}" | grep -qiE 'qt|libgl|mesa|libx11|wayland|llvm'; then
  pass "quorvane-cli depends on $cli_depends: ${#cli_closure[@]} packages in all, none of Qt or the graphics stack"
else
  fail "quorvane-cli's dependencies ($cli_depends) bring: $(printf '%s ' "${cli_closure[@]}" | grep -oiE '[^ ]*(qt|libgl|mesa|libx11|wayland|llvm)[^ ]*' | head -5)"
fi
apt-get install -y -qq "$cli_deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "package-test: apt-get install quorvane-cli failed"; exit 1; }
pass "apt-get install $(basename "$cli_deb")"
! ldd /usr/bin/quorvane-cli | grep -qi qt || fail "quorvane-cli loads Qt: $(ldd /usr/bin/quorvane-cli | grep -i qt)"
[ ! -e /usr/bin/quorvane ] && [ ! -e /usr/libexec/quorvane/quorvane ] || fail "quorvane-cli installed the window"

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
"$here/tests/cli/completion_test.sh" /usr/share/bash-completion/completions/quorvane-cli /usr/bin/quorvane-cli ||
  fail "the installed bash completion"
out=$(LANG=ja_JP.UTF-8 quorvane-cli create --help 2>&1 | head -1)
[[ "$out" == 使い方:* ]] && pass "quorvane-cli speaks Japanese for ja_JP: $out" || fail "quorvane-cli create --help in ja_JP: $out"

# The window's package beside it.
apt-get install -y -qq "$gui_deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "package-test: apt-get install quorvane failed"; exit 1; }
pass "apt-get install $(basename "$gui_deb")"

# Every part where the desktop and the man command look for it.
for f in /usr/bin/quorvane /usr/bin/quorvane-cli /usr/libexec/quorvane/quorvane \
         /usr/libexec/quorvane/quorvane-root; do
  [ -x "$f" ] || fail "$f is missing"
done
# A packaged copy has no update client: the package manager updates it.
[ ! -e /usr/libexec/quorvane/quorvane-cli-update ] || fail "the packages hold the update helper"
png_size() { python3 -c 'import struct, sys; w, h = struct.unpack(">II", open(sys.argv[1], "rb").read(24)[16:24]); print(f"{w}x{h}")' "$1"; }
for size in 16 22 24 32 48 64 128 256; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/quorvane.png
  [ -f "$icon" ] && [ "$(png_size "$icon")" = "${size}x${size}" ] || fail "no ${size}x${size} icon"
done
grep -q '<svg' /usr/share/icons/hicolor/scalable/apps/quorvane.svg || fail "no scalable icon"
for f in /usr/share/man/man1/quorvane.1.gz /usr/share/man/man1/quorvane-cli.1.gz \
         /usr/share/doc/quorvane/copyright /usr/share/doc/quorvane/changelog.gz \
         /usr/share/doc/quorvane-cli/copyright /usr/share/doc/quorvane-cli/changelog.gz \
         /usr/lib/tmpfiles.d/quorvane.conf; do
  [ -s "$f" ] || fail "$f is missing"
done
zcat /usr/share/man/man1/quorvane-cli.1.gz | grep -q "^\.TH QUORVANE-CLI 1 \"[0-9-]*\" \"Quorvane $version\"" ||
  fail "the man page's footer names no date and version"
desktop=/usr/share/applications/org.quorvane.quorvane.desktop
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

# A packaged copy is updated by the package manager: the update command says so and changes
# nothing.
dpkg-query -L quorvane quorvane-cli | while read -r f; do [ -f "$f" ] && [ ! -L "$f" ] && sha256sum "$f"; done >"$work/before.sha256" || true
update_rc=0
quorvane-cli update --yes >"$work/update.out" 2>&1 </dev/null || update_rc=$?
if [ "$update_rc" = 1 ] && grep -qi "package manager" "$work/update.out"; then
  pass "quorvane-cli update: $(tr '\n' ' ' <"$work/update.out")"
else
  fail "quorvane-cli update on the packages' files ended with $update_rc: $(cat "$work/update.out")"
fi
dpkg-query -L quorvane quorvane-cli | while read -r f; do [ -f "$f" ] && [ ! -L "$f" ] && sha256sum "$f"; done >"$work/after.sha256" || true
cmp -s "$work/before.sha256" "$work/after.sha256" || fail "the update changed installed files"
verify=$(dpkg --verify quorvane quorvane-cli 2>&1) && [ -z "$verify" ] && pass "dpkg --verify is clean" ||
  fail "dpkg --verify quorvane quorvane-cli: $verify"

# Removal leaves nothing of the package behind.
# What the window makes in /run while it runs goes with its package.
[ -e /run/quorvane.lock ] || { : >/run/quorvane.lock; chmod 600 /run/quorvane.lock; }
[ -e /run/quorvane ] || mkdir -m 700 /run/quorvane
apt-get purge -y -qq quorvane quorvane-cli >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get purge"; }
for p in quorvane quorvane-cli; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in *"not-installed"* | "") pass "apt-get purge $p" ;; *) fail "after apt-get purge: $p $status" ;; esac
done
for f in /usr/bin/quorvane /usr/bin/quorvane-cli /usr/libexec/quorvane /usr/share/applications/org.quorvane.quorvane.desktop \
         /usr/share/polkit-1/actions/org.quorvane.quorvane.policy /usr/share/doc/quorvane /usr/share/doc/quorvane-cli \
         /run/quorvane.lock /run/quorvane; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done
exit $rc
