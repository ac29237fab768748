#!/usr/bin/env bash
# Installing: the manual page, cmake --install with DESTDIR and a prefix, and
# the Debian package from cpack, unpacked into a folder of its own and run
# from there.  The host's package database is never touched.
#   tests/package_check.sh BUILD
# Prints one line per check and "package: N passed, N failed".
set -u
build=$(readlink -f "$1")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version_line="filecrc $version  CRC of a file and its length"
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
man_clean() { [ -z "$(groff -man -ww -z "$build/filecrc.1" 2>&1)" ]; }
check "manual page has no groff warnings" man_clean
man_shows() {
  local text
  text=$(MANWIDTH=80 man -l "$build/filecrc.1.gz" 2>&1) || return 1
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "PROGRESS DISPLAY" OUTPUT "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$text" || { echo "no $section"; return 1; }
  done
  grep -q "filecrc $version" <<<"$text" || { echo "no version $version"; return 1; }
}
check "manual page renders with its sections and the version" man_shows

destdir_install() {
  local root="$work/root"
  DESTDIR="$root" cmake --install "$build" --prefix /opt/filecrc >/dev/null &&
    [ -x "$root/opt/filecrc/bin/filecrc" ] &&
    [ -f "$root/opt/filecrc/share/man/man1/filecrc.1.gz" ] &&
    [ -f "$root/opt/filecrc/share/doc/filecrc/copyright" ] &&
    [ -f "$root/opt/filecrc/share/doc/filecrc/changelog.gz" ] &&
    [ "$(find "$root" -type f | wc -l)" -eq 4 ] &&
    [ "$("$root/opt/filecrc/bin/filecrc" -V 2>&1)" = "$version_line" ]
}
check "cmake --install honours DESTDIR and the prefix" destdir_install

rm -f "$build"/filecrc_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1)
deb=$(ls "$build"/filecrc_*.deb 2>/dev/null | head -n 1)
deb_contents() {
  [ -n "$deb" ] || { echo "cpack made no .deb"; return 1; }
  local list
  list=$(dpkg-deb -c "$deb") || return 1
  for f in ./usr/bin/filecrc ./usr/share/man/man1/filecrc.1.gz ./usr/share/doc/filecrc/copyright; do
    grep -q " $f\$" <<<"$list" || { echo "no $f"; return 1; }
  done
  dpkg-deb -I "$deb" | grep -q "^ Version: $version\$" || { echo "no version $version"; return 1; }
  dpkg-deb -I "$deb" | grep -q '^ Depends: .*libc6' || { echo "no dependency on libc6"; return 1; }
}
check "the .deb holds the tool, its page and the copyright, version $version" deb_contents

deb_runs() {
  local root="$work/deb"
  dpkg-deb -x "$deb" "$root" || return 1
  [ "$("$root/usr/bin/filecrc" -V 2>&1)" = "$version_line" ] || { echo "-V"; return 1; }
  printf 123456789 >"$work/check"
  [ "$("$root/usr/bin/filecrc" "$work/check")" = 2163bf3f ] || { echo "result"; return 1; }
  MANWIDTH=80 man -l "$root/usr/share/man/man1/filecrc.1.gz" 2>/dev/null |
    grep -q 'print the CRC of a file and its length' || { echo "manual page"; return 1; }
  grep -q 'MIT License' "$root/usr/share/doc/filecrc/copyright" || { echo "copyright"; return 1; }
}
[ -n "$deb" ] && check "the unpacked .deb runs, and its manual page reads" deb_runs

# lintian, where installed: errors fail the check, warnings are shown.
if [ -n "$deb" ] && command -v lintian >/dev/null 2>&1; then
  lint() {
    local report
    report=$(lintian --tag-display-limit 0 "$deb" 2>&1)
    printf '%s\n' "$report" | grep '^[EWI]:' | sed 's/^/  /'
    ! grep -q '^E:' <<<"$report"
  }
  check "lintian finds no errors" lint
fi

echo "package: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
