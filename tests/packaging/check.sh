#!/bin/sh
# Checks what a user gets installed.
#   check.sh install BUILD_DIR SOURCE_DIR VERSION [FILE...]  cmake --install into a temporary root
#   check.sh deb BUILD_DIR SOURCE_DIR VERSION [FILE...]      the Debian package that cpack builds
# FILEs are further files the installation holds in this build (paths under
# the prefix).
# CMAKE and CPACK name the programs (default: from PATH). Exits 77 (skipped)
# when a tool it needs is missing.
set -eu

mode=$1
build=$2
source=$3
version=$4
shift 4
: "${CMAKE:=cmake}" "${CPACK:=cpack}"

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Everything the installation holds, and nothing else (paths under /usr).
expected='bin/pulsevane
lib/sysctl.d/60-pulsevane-ping.conf
share/applications/pulsevane.desktop
share/doc/pulsevane/examples/pulsevane-fleet-dashboard.json
share/doc/pulsevane/examples/pulsevane-rules.yml
share/icons/hicolor/256x256/apps/pulsevane.png
share/icons/hicolor/48x48/apps/pulsevane.png
share/icons/hicolor/scalable/apps/pulsevane.svg'
for file in "$@"; do
  expected="$expected
$file"
done

# same_files ROOT: the files under ROOT/usr are exactly the expected ones.
same_files() {
  found=$(cd "$1/usr" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  if [ "$found" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
    printf 'expected:\n%s\nfound:\n%s\n' "$expected" "$found" >&2
    fail "installed files differ"
  fi
}

# png FILE WIDTH HEIGHT: a PNG of that size, 8-bit RGBA.
png() {
  [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$1: not a PNG"
  [ "$(od -An -c -j12 -N4 "$1" | tr -d ' \n')" = IHDR ] || fail "$1: no IHDR first"
  # Width and height (big-endian), bit depth, colour type: one byte a word.
  # shellcheck disable=SC2046
  set -- "$1" "$2" "$3" $(od -An -tu1 -j16 -N10 "$1")
  if [ $(($4 << 24 | $5 << 16 | $6 << 8 | $7)) -ne "$2" ] || [ $(($8 << 24 | $9 << 16 | ${10} << 8 | ${11})) -ne "$3" ]; then
    fail "$1: not $2 x $3 pixels"
  fi
  if [ "${12}" -ne 8 ] || [ "${13}" -ne 6 ]; then
    fail "$1: not 8-bit RGBA"
  fi
}

# program ROOT: the program installed under ROOT runs and is this version.
program() {
  "$1/usr/bin/pulsevane" -version | grep -qx "Version: v$version" || fail "installed program is not version $version"
}

case "$mode" in
install)
  DESTDIR="$tmp/root" "$CMAKE" --install "$build" --prefix /usr --component pulsevane >/dev/null
  same_files "$tmp/root"
  program "$tmp/root"
  icons="$tmp/root/usr/share/icons/hicolor"
  png "$icons/48x48/apps/pulsevane.png" 48 48
  png "$icons/256x256/apps/pulsevane.png" 256 256
  # The tray icons, built into the program.
  png "$source/src/app/icons/online.png" 50 50
  png "$source/src/app/icons/offline.png" 50 50
  grep -qx 'net.ipv4.ping_group_range = 0 2147483647' "$tmp/root/usr/lib/sysctl.d/60-pulsevane-ping.conf" ||
    fail "the sysctl drop-in does not open ping sockets to every group"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$tmp/root/usr/share/applications/pulsevane.desktop" || fail "desktop entry is not valid"
  else
    echo "desktop-file-validate is missing: the desktop entry is not validated"
  fi
  ;;
deb)
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is missing"
  command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps (dpkg-dev) is missing"
  "$CPACK" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack failed"; }
  deb="$tmp/out/pulsevane_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || { ls "$tmp/out"; fail "no $deb"; }
  [ "$(dpkg-deb -f "$deb" Package)" = pulsevane ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends lacks the shared libraries: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -e "$deb" "$tmp/control"
  [ -x "$tmp/control/postinst" ] || fail "no executable postinst"
  grep -q '^ *sysctl -q -p /usr/lib/sysctl.d/60-pulsevane-ping.conf' "$tmp/control/postinst" ||
    fail "postinst does not apply the sysctl drop-in"
  dpkg-deb -x "$deb" "$tmp/root"
  same_files "$tmp/root"
  program "$tmp/root"
  # Stripped: no symbol table, no debugging information.
  if readelf -S "$tmp/root/usr/bin/pulsevane" | grep -qE '\.symtab|\.debug_'; then
    fail "the packaged program is not stripped"
  fi
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "packaging $mode: OK"
