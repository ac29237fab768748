#!/usr/bin/env bash
# The Windows build's threads under wine, as ratios within one run:
#   bench/windows_bench.sh BUILD-WIN [RUNS] [DISKMODEL]
# Warm: a 4 GiB file in the page cache, best of RUNS interleaved runs of
# filecrc.exe on all CPUs, two and one (taskset around wine), and of
# win_read.exe (ReadFile of 64000 bytes, nothing computed) on one; each as a
# ratio to filecrc.exe on one CPU.  Cold (with DISKMODEL, build/diskmodel,
# run as root): a 256 MiB file through the model of a spinning disk, every
# open cold, on the same placings; time and seeks.  Needs about 4.3 GiB free
# in the temporary folder and as much memory for the page cache.
set -u
win=$(readlink -f "$1")
runs=${2:-5}
model=${3:-}
wine=${WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix}
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
all=$(nproc)
last=$((all - 1))
"$wine" "$win/filecrc.exe" -V >/dev/null 2>&1

# Seconds one command takes.
seconds() {
  local s e
  s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
  echo $(( (e - s) / 1000 ))
}
best() {  # microseconds, smallest of the runs kept in the named array
  local -n a=$1; local b=${a[0]}
  for v in "${a[@]}"; do [ "$v" -lt "$b" ] && b=$v; done; echo "$b"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

if [ ! -s "$work/w4g" ] || [ "$(stat -c %s "$work/w4g")" -ne $((4 << 30)) ]; then
  head -c $((4 << 30)) /dev/urandom >"$work/w4g"
fi
cat "$work/w4g" >/dev/null
one=(); two=(); every=(); floor=()
for _ in $(seq "$runs"); do
  one+=("$(seconds taskset -c 0 "$wine" "$win/filecrc.exe" "$work/w4g")")
  two+=("$(seconds taskset -c 0,1 "$wine" "$win/filecrc.exe" "$work/w4g")")
  every+=("$(seconds taskset -c 0-$last "$wine" "$win/filecrc.exe" "$work/w4g")")
  floor+=("$(seconds taskset -c 0 "$wine" "$win/win_read.exe" "$work/w4g")")
done
b1=$(best one); b2=$(best two); ball=$(best every); bf=$(best floor)
echo "warm 4 GiB, best of $runs, seconds and ratio to filecrc.exe on one CPU:"
printf '  1 CPU            %6.3f  1.00\n' "$(ratio "$b1" 1000000)"
printf '  2 CPUs           %6.3f  %s\n' "$(ratio "$b2" 1000000)" "$(ratio "$b2" "$b1")"
printf '  all %-2d CPUs      %6.3f  %s\n' "$all" "$(ratio "$ball" 1000000)" "$(ratio "$ball" "$b1")"
printf '  win_read, 1 CPU  %6.3f  %s\n' "$(ratio "$bf" 1000000)" "$(ratio "$bf" "$b1")"

[ -n "$model" ] || exit 0
mkdir -p "$work/src" "$work/mnt"
[ -s "$work/src/big" ] || head -c $((256 << 20)) /dev/urandom >"$work/src/big"
"$model" --model=hdd --log="$work/log" "$work/src" "$work/mnt" -f &
daemon=$!
for _ in $(seq 100); do [ -e "$work/mnt/big" ] && break; sleep 0.1; done
echo "cold 256 MiB through the spinning-disk model, best of $runs, seconds, ratio to 1 CPU, seeks of each run:"
cold() {  # label, then the command; prints the best time, keeps it in $t
  local label=$1 b= s seeks=; shift
  for _ in $(seq "$runs"); do
    : >"$work/log"
    s=$(seconds "$@")
    seeks="$seeks $(awk '$3 == "seek"' "$work/log" | wc -l)"
    { [ -z "$b" ] || [ "$s" -lt "$b" ]; } && b=$s
  done
  t=$b
  [ -n "$base" ] || base=$t
  printf '  %-14s %6.3f  %s  seeks:%s\n' "$label" "$(ratio "$t" 1000000)" "$(ratio "$t" "$base")" "$seeks"
}
base=
cold "1 CPU" taskset -c 0 "$wine" "$win/filecrc.exe" "$work/mnt/big"
cold "2 CPUs" taskset -c 0,1 "$wine" "$win/filecrc.exe" "$work/mnt/big"
cold "all $all CPUs" taskset -c "0-$last" "$wine" "$win/filecrc.exe" "$work/mnt/big"
cold "win_read" taskset -c 0 "$wine" "$win/win_read.exe" "$work/mnt/big"
fusermount3 -u "$work/mnt" 2>/dev/null || umount "$work/mnt"
wait "$daemon"
