#!/usr/bin/env bash
# The Windows build under wine, held against the Linux build:
#   tests/windows_check.sh BUILD-WIN/filecrc.exe BUILD/filecrc
# Windows writes its text streams with CR LF; lines are compared without
# the CR.  Prints one line per check and "windows: N passed, N failed".
set -u
exe=$(readlink -f "$1")
linux=$(readlink -f "$2")
wine=${WINE:-}
if [ -z "$wine" ]; then
  for w in /usr/lib/wine/wine64 "$(command -v wine64)" "$(command -v wine)"; do
    [ -n "$w" ] && [ -x "$w" ] && { wine=$w; break; }
  done
fi
export WINEDEBUG=-all
# Wine turns the words of the command line into UTF-16 by the locale's
# character set: UTF-8, as Linux file names are.
export LC_ALL=C.UTF-8
# A prefix of its own (about 700 MB once wine has set it up) in a new
# temporary folder, removed at the end; one given in WINEPREFIX is used and
# left as it was found.
made_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  made_prefix=$(mktemp -d) || exit 1
  export WINEPREFIX=$made_prefix/prefix
fi
work=$(mktemp -d)
# One wine server for the whole check: a server that is shutting down after
# its last client (as after the suites that ran before) turns the next
# client away, which then ends with status 1 and says nothing.
server=
for s in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver)"; do
  [ -n "$s" ] && [ -x "$s" ] && { server=$s; break; }
done
if [ -n "$server" ]; then
  "$server" -w
  "$server" -p
fi
# The server writes the prefix's registry as it ends: the prefix goes only
# once it has.  On a signal a check may still be starting a wine that sets
# the prefix up again while it is removed, so the removal is tried again;
# once the folder is gone, no wine can make a prefix in it.  (No trap for
# the signals themselves: bash 5.2 may run one while it reads a command
# substitution, and then takes what follows for a syntax error.)
finish() {
  local try
  for try in 1 2 3 4 5; do
    if [ -n "$server" ]; then
      "$server" -k 2>/dev/null
      "$server" -w 2>/dev/null
    fi
    rm -rf "$work"
    [ -n "$made_prefix" ] && rm -rf "$made_prefix" 2>/dev/null
    [ -n "$made_prefix" ] && [ -e "$made_prefix" ] || break
    sleep 1
  done
}
trap finish EXIT
cd "$work" || exit 1
pass=0
fail=0

check() {  # name, expected, actual
  if [ "$2" == "$3" ]; then
    pass=$((pass + 1)); echo "ok - $1"
  else
    fail=$((fail + 1)); echo "FAIL - $1"
    echo "  expected: $(printf '%s' "$2" | od -c | head -5)"
    echo "  actual:   $(printf '%s' "$3" | od -c | head -5)"
  fi
}

# Runs the Windows tool: standard output and error without CRs, then the
# status.  Wine itself now and then ends a run with status 1 and says
# nothing (seen twice in CI, on a 9-byte file and on a sparse one, with the
# one server this check keeps).  The tool never does that: each of its exits
# with status 1 says why.  So that answer, and no other, is asked again, up
# to twice, with a note on standard error of how long the run took and how
# many wine servers ran.
win_try() {  # taskset's list or "", command...
  local cpus=$1 try start took servers; shift
  for try in 1 2 3; do
    start=${EPOCHREALTIME/./}
    if [ -n "$cpus" ]; then
      out=$(taskset -c "$cpus" "$wine" "$@" 2>"$work/err"); status=$?
    else
      out=$("$wine" "$@" 2>"$work/err"); status=$?
    fi
    [ "$status" -eq 1 ] && [ -z "$out" ] && [ ! -s "$work/err" ] && [ "$try" -lt 3 ] || break
    took=$(( (${EPOCHREALTIME/./} - start) / 1000 ))
    servers=$(pgrep -c -x "$(basename "${server:-wineserver}")")
    echo "# wine ended with status 1 and said nothing after $took ms" \
         "($servers wine servers on the machine): $*; again" >&2
  done
  err=$(cat "$work/err")
  printf '%s\n--\n%s\n--\n%s' "${out//$'\r'/}" "${err//$'\r'/}" "$status"
}
win() {
  local out err status
  win_try "" "$@"
}
# The same on the CPUs given first (taskset's list).
win_on() {
  local out err status
  win_try "$@"
}
lin() {
  local out err status
  out=$("$linux" "$@" 2>"$work/err"); status=$?
  err=$(cat "$work/err")
  printf '%s\n--\n%s\n--\n%s' "$out" "$err" "$status"
}

"$wine" "$exe" -V >/dev/null 2>&1  # the first start sets up the prefix

# The name, from filecrc.exe with its ending in any case of letters.
for name in filecrc.exe filecrc.EXE filecrc.Exe; do
  cp "$exe" "$work/$name"
  check "name from $name" "$(printf '\n--\nfilecrc: missing: Cannot find file\n--\n1')" \
    "$(win "$work/$name" missing)"
  check "version from $name" "$(printf '\n--\n%s\n--\n0' "$("$linux" -V 2>&1)")" \
    "$(win "$work/$name" -V)"
done

# The known results, both widths, as on Linux.
printf '' >empty; printf a >a; printf abc >abc; printf 123456789 >check
counting() { perl -e 'binmode STDOUT; print map { chr($_ % 256) } 0 .. $ARGV[0] - 1' "$1"; }
counting 100000 >counting
for f in empty a abc check counting; do
  for opt in -q -s; do
    check "result $opt $f" "$(lin $opt $f)" "$(win "$exe" $opt $f)"
  done
done
check "known value" "$(printf '2343ff50\n--\n\n--\n0')" "$(win "$exe" counting)"

# Bytes are read untranslated: CR LF and a DOS end-of-file character count.
printf 'one\r\ntwo\r\n\032three\r\n' >dos.txt
check "CR LF file" "$(lin dos.txt)" "$(win "$exe" dos.txt)"
check "CR LF file, 16-bit" "$(lin -s dos.txt)" "$(win "$exe" -s dos.txt)"

# Backslashes and a drive prefix (wine maps Z: to /).
mkdir sub; cp check sub/f.txt
check "backslash path" "$(lin sub/f.txt)" "$(win "$exe" 'sub\f.txt')"
check "drive prefix" "$(lin sub/f.txt)" "$(win "$exe" "Z:${work//\//\\}\\sub\\f.txt")"
check "drive and forward slashes" "$(lin sub/f.txt)" "$(win "$exe" "Z:$work/sub/f.txt")"

# The progress display, redirected.
counting 128000 >p128000
for f in counting p128000 empty; do
  check "progress $f" "$(lin -v $f)" "$(win "$exe" -v $f)"
done

# Options after the file, and refusals.
check "option after the operand" "$(lin check -s)" "$(win "$exe" check -s)"
check "no operand" "$(lin)" "$(win "$exe")"
check "directory" "$(printf '\n--\nfilecrc: sub: Cannot find file\n--\n1')" "$(win "$exe" sub)"

# Options taken and refused as glibc's getopt_long does, in its words, with
# and without POSIXLY_CORRECT (wine hands the environment on).
option_case() {
  check "options${POSIXLY_CORRECT+ (POSIXLY_CORRECT)}: $(printf '%q ' "$@")" \
    "$(lin "$@")" "$(win "$exe" "$@")"
}
for posix in no yes; do
  if [ "$posix" = yes ]; then export POSIXLY_CORRECT=1; else unset POSIXLY_CORRECT; fi
  # Refused: unknown, ambiguous, given a value; in a group; after an operand.
  option_case -x check
  option_case -sxv check
  option_case -s-v check
  option_case $'-\xc3\xa9' check
  option_case --foo check
  option_case --foo=bar check
  option_case ---x check
  option_case --- check
  option_case --=x check
  option_case --= check
  option_case --ver check
  option_case --v check
  option_case --ver=x check
  option_case --verbose=1 check
  option_case --verb=x check
  option_case --q= check
  option_case --QUIET check
  option_case check -x
  option_case check --foo
  option_case -s check --ver
  # Taken: exact names, prefixes, groups, after operands.
  option_case --short-crc check
  option_case --sh check
  option_case --q --verbose check
  option_case --verb check
  option_case --vers
  option_case --h
  option_case -qs check
  option_case -sv check
  option_case check -s
  option_case check -s -v
  option_case check -- -s
  # The end of the options, lone dashes, empty words.
  option_case -- check
  option_case -s -- check
  option_case check --
  option_case -- -s
  option_case --
  option_case -
  option_case -s - check
  option_case ''
  option_case '' check
  option_case -s '' check
done
unset POSIXLY_CORRECT

# Names the ANSI code page cannot hold: each names its own file, never a
# look-alike that the code page would put in its place.
printf 'other contents' >'ｃheck.txt'
printf 'Omega' >Omega.txt; printf 'Ωmega, not Omega' >'Ωmega.txt'
printf 'only in Unicode' >'Ωμέγα.txt'
for f in check 'ｃheck.txt' Omega.txt 'Ωmega.txt' 'Ωμέγα.txt'; do
  check "name $f" "$(lin -s "$f")" "$(win "$exe" -s "$f")"
done
check "missing Unicode name" "$(printf '\n--\nfilecrc: Ωμέγα-λείπει.txt: Cannot find file\n--\n1')" \
  "$(win "$exe" 'Ωμέγα-λείπει.txt')"
# On a console (standard error on a pseudo-terminal, which wine makes one
# of), the name as typed, not its UTF-8 bytes one by one; the terminal's
# control sequences and carriage returns left out.
# A console that shows nothing at all is wine's silent end (see win_try),
# asked again as there.
on_console() {  # command line
  local try text
  for try in 1 2 3; do
    text=$(script -qec "$1" /dev/null </dev/null |
           sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b\][^\x07]*\x07//g' | tr -d '\r')
    [ -z "${text//[[:space:]]/}" ] && [ "$try" -lt 3 ] || break
    echo "# wine showed nothing on a console: $1; again" >&2
  done
  printf '%s' "$text"
}
if command -v script >/dev/null; then
  check "missing Unicode name on a console" "filecrc: nosuch-日本-Ωμέγα: Cannot find file" \
    "$(on_console "$wine $exe nosuch-日本-Ωμέγα" | grep 'Cannot find')"
fi
check "Unicode directory" "$(lin 'Ωμέγα.txt' | head -1)" "$(mkdir -p 'κατάλογος' && cp 'Ωμέγα.txt' 'κατάλογος/' && win "$exe" 'κατάλογος\Ωμέγα.txt' | head -1)"

# Sizes about the limits of signed and unsigned 32-bit lengths: 64-bit
# sizes, the low 32 bits in the prefix.
for size in $(( (1 << 31) - 1 )) $(( 1 << 31 )) $(( (1 << 32) - 1 )) $(( 1 << 32 )) $(( (1 << 32) + 1 )); do
  truncate -s "$size" big
  check "sparse file of $size bytes" "$(lin -s big)" "$(win "$exe" -s big)"
  rm -f big
done

# The threads of large files (12 MiB and more), held against Linux at one,
# two and all CPUs (taskset around wine: the process's affinity mask is
# what the tool counts): about the threshold, about the end of 9 units of
# 32 blocks of 64000 bytes, a tail after the last whole block; random data,
# so that no two blocks are alike and a block read twice or out of place
# shows.  The progress lines too, redirected.
cpus_all="0-$(( $(nproc) - 1 ))"
head -c $(( 300 * 64000 + 12345 )) /dev/urandom >random
for size in $(( (12 << 20) - 1 )) $(( 12 << 20 )) $(( (12 << 20) + 1 )) \
            $(( 9 * 32 * 64000 - 1 )) $(( 9 * 32 * 64000 )) $(( 9 * 32 * 64000 + 1 )) \
            $(( 300 * 64000 + 12345 )); do
  head -c "$size" random >part
  want=$(lin part); want_s=$(lin -s part); want_v=$(lin -v part)
  for cpus in 0 0,1 "$cpus_all"; do
    check "threads: $size bytes on CPUs $cpus" "$want" "$(win_on "$cpus" "$exe" part)"
    check "threads: $size bytes on CPUs $cpus, 16-bit" "$want_s" "$(win_on "$cpus" "$exe" -s part)"
    check "threads: $size bytes on CPUs $cpus, -v" "$want_v" "$(win_on "$cpus" "$exe" -v part)"
  done
done
rm -f part random
# 64-bit offsets in the threads' reads and in the move to where they
# stopped: sparse files of 2 and 4 GiB.
for size in $(( 1 << 31 )) $(( 1 << 32 )); do
  truncate -s "$size" big
  want=$(lin big); want_s=$(lin -s big)
  for cpus in 0,1 "$cpus_all"; do
    check "threads: sparse $size bytes on CPUs $cpus" "$want" "$(win_on "$cpus" "$exe" big)"
    check "threads: sparse $size bytes on CPUs $cpus, 16-bit" "$want_s" "$(win_on "$cpus" "$exe" -s big)"
  done
  rm -f big
done

# The file cut while the threads read it.  The fault shim of the Linux
# build reaches wine's own reads (LD_PRELOAD on wine, a Linux program): the
# read of the cut unit's first block waits 200 ms, so that the threads read
# the units after it whole, then the file is cut.  The Linux build under the
# same faults is the expected output: a sequential reader's view of the file
# after the cut, with the length stat gave first.
shim=$(dirname "$linux")/tests/libfaultshim.so
if [ -f "$shim" ]; then
  head -c $(( 375 * 64000 )) /dev/urandom >whole
  cut_run() {  # runner, cut, words...
    local runner=$1 at=$2; shift 2
    cp whole cut
    FAULT_READ_AT_OFFSETS=1 FAULT_PREAD_DELAY_AT=6144000:200 FAULT_RESIZE_AT_PREAD="6144000:$at" \
      LD_PRELOAD="$shim" "$runner" "$@"
  }
  for at in 6400000 6400001 6463999; do
    want=$(cut_run lin "$at" -v cut); want_s=$(cut_run lin "$at" -s cut)
    for cpus in 0 0,1 "$cpus_all"; do
      check "threads: cut to $at during the pass on CPUs $cpus, -v" "$want" \
        "$(cut_run win_on "$at" "$cpus" "$exe" -v cut)"
      check "threads: cut to $at during the pass on CPUs $cpus, 16-bit" "$want_s" \
        "$(cut_run win_on "$at" "$cpus" "$exe" -s cut)"
    done
  done
  rm -f whole cut
else
  echo "# no fault shim at $shim: the cut file is not checked"
fi

echo "windows: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
