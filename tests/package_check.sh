#!/usr/bin/env bash
# Installing: the manual page, cmake --install with DESTDIR and a prefix,
# and the Debian package from cpack, installed for real and removed again.
#   tests/package_check.sh BUILD
# Prints one line per check and "package: N passed, N failed".
set -u
build=$(readlink -f "$1")
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pass=0
fail=0
check() {  # name, command...
  local name=$1; shift
  if out=$("$@" 2>&1); then
    pass=$((pass + 1)); echo "ok - $name"
  else
    fail=$((fail + 1)); echo "FAIL - $name"; printf '%s\n' "$out" | head -20 | sed 's/^/  /'
  fi
}

# groff's warnings go to standard error; any is a fault.
man_clean() { [ -z "$(groff -man -ww -z "$src/doc/filecrc.1" 2>&1)" ]; }
check "manual page has no groff warnings" man_clean
man_shows() {
  local text
  text=$(MANWIDTH=80 man -l "$src/doc/filecrc.1" 2>&1) || return 1
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "PROGRESS DISPLAY" OUTPUT "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$text" || { echo "no $section"; return 1; }
  done
}
check "manual page renders with its sections" man_shows

destdir_install() {
  DESTDIR="$work/root" cmake --install "$build" --prefix /opt/filecrc >/dev/null &&
    [ -x "$work/root/opt/filecrc/bin/filecrc" ] &&
    [ -f "$work/root/opt/filecrc/share/man/man1/filecrc.1" ] &&
    [ "$(find "$work/root" -type f | wc -l)" -eq 2 ] &&
    "$work/root/opt/filecrc/bin/filecrc" -V 2>&1 | grep -q '^filecrc 1.1 '
}
check "cmake --install honours DESTDIR and the prefix" destdir_install

make_deb() {
  (cd "$build" && cpack -G DEB >/dev/null) || return 1
  local deb
  deb=$(ls "$build"/filecrc_*.deb) && dpkg-deb -c "$deb" | grep -q './usr/bin/filecrc$' &&
    dpkg-deb -c "$deb" | grep -q './usr/share/man/man1/filecrc.1$'
}
check "cpack builds a .deb with the tool and its page" make_deb

deb_install() {
  dpkg -i "$deb" >/dev/null || return 1
  local ok=0
  [ "$(filecrc -V 2>&1)" = "filecrc 1.1  CRC of a file and its length" ] || ok=1
  [ "$(man -w filecrc)" = /usr/share/man/man1/filecrc.1 ] || ok=1
  man filecrc 2>/dev/null | grep -q 'print the CRC of a file and its length' || ok=1
  printf 123456789 >"$work/check"
  [ "$(filecrc "$work/check")" = 2163bf3f ] || ok=1
  dpkg -r filecrc >/dev/null || ok=1
  ! command -v filecrc >/dev/null || ok=1
  return $ok
}
deb=$(ls "$build"/filecrc_*.deb 2>/dev/null | head -n 1)
if [ -n "$deb" ]; then
  check "dpkg -i installs it: filecrc -V and man filecrc work; dpkg -r removes it" deb_install
fi

echo "package: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
