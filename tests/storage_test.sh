#!/usr/bin/env bash
# Through the model of one spinning disk, the device sees the file in file
# order and in requests of cat's size: cold, half cached, and with no
# read-ahead at all.  The tool runs on a 40 MiB file served by
# bench/diskmodel (--scale=0: nothing sleeps, the model only counts) on
# one, two and all CPUs.  Each run must
# give the line the tool gives on the file itself, every byte must reach the
# model (each open through the model starts cold), and the model must see
# at most max_seeks seeks, and no more requests than cat makes (the part of
# a block where the file ends is asked for with the last piece).  The first request of a run counts
# as one: the head is where the last run left it, at the file's end.
#
# Then half cached: the file held open (so that an open keeps what is
# cached), its first half read and the rest evicted.  The device must see
# the second half, and only that, in file order.  The head stands where the
# first half's read-ahead left it, a little past the half, and the model
# serves what is at or past the head first (C-LOOK): the pieces just below
# it cost a seek there and one back, three in all.
# Beside other work that pushes the page cache, a round whose placed or
# read-ahead pages went too soon is run again, placed anew: it fails where
# three runs in a row fail.
#   tests/storage_test.sh DISKMODEL FILECRC EVICT
# Exits 77 (skipped) where FUSE cannot be mounted.
set -u
model=$1
tool=$2
evict=$3
skip=77
max_seeks=4
size=$((40 << 20))  # over 12 MiB, so the tool reads it on several threads

[ -c /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit $skip; }
work=$(mktemp -d "${TMPDIR:-/tmp}/filecrc-storage.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -e "$work/mnt/.stats" ]; then
    fusermount3 -u "$work/mnt" 2>/dev/null || umount "$work/mnt"
  fi
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir "$work/src" "$work/mnt"
# Random bytes: no two blocks alike, so a block read twice or out of place
# changes the result.
head -c "$size" /dev/urandom >"$work/src/f"

"$model" --model=hdd --scale=0 --log="$work/log" "$work/src" "$work/mnt" -f 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
  [ -e "$work/mnt/.stats" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -e "$work/mnt/.stats" ]; then
  cat "$work/err"
  if grep -qiE 'permission|not permitted|/dev/fuse|fuse device|no such device' "$work/err"; then
    echo "skipped: FUSE cannot be mounted here"
    exit $skip
  fi
  echo "FAIL - the model did not mount"
  exit 1
fi

# The model itself first: cat, which reads in file order, must show no more
# than the one seek to the file's start.  Beside other work that pushes the
# page cache, pages read ahead may go before cat reaches them and be asked
# for again: the fewest requests of three runs count.
requests=0 seeks=0
for _ in 1 2 3; do
  : >"$work/log"
  cat "$work/mnt/f" >/dev/null
  read -r r s < <(awk '{ n++; s += $3 == "seek" } END { print n + 0, s + 0 }' "$work/log")
  if [ "$requests" -eq 0 ] || [ "$r" -lt "$requests" ]; then requests=$r seeks=$s; fi
done
if [ "$seeks" -gt 1 ] || [ "$requests" -eq 0 ]; then
  echo "FAIL - cat through the model: $requests requests, $seeks seeks"
  exit 1
fi
echo "ok - cat through the model: $requests requests, $seeks seeks"

expected=$("$tool" "$work/src/f" 2>&1)
cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done))
fail=0
masks=("${cpus[0]}" "${cpus[0]},${cpus[1]:-${cpus[0]}}" all)
# One run of the tool through the model on the CPUs of mask (or all), judged
# by its result, the bytes that reached the model (at least least, at most
# most, the first request at first_least or later), the model's seeks and
# its requests (at most most_requests).
run_and_judge() {  # name, mask, least, most, first_least, what the bytes should be, most_requests
  local pre=() out status requests bytes seeks first verdict=ok why=
  [ "$2" = all ] || pre=(taskset -c "$2")
  : >"$work/log"
  # A bound for a run that hangs, not a measure of speed.
  out=$(timeout 300 "${pre[@]}" "$tool" "$work/mnt/f" 2>&1)
  status=$?
  read -r requests bytes seeks first < <(awk '{ n++; b += $2; s += $3 == "seek"; if (n == 1) f = $1 }
                                              END { print n + 0, b + 0, s + 0, f + 0 }' "$work/log")
  if [ "$status" -ne 0 ] || [ "$out" != "$expected" ]; then
    verdict=FAIL; why+=" result \"$out\" (status $status), expected \"$expected\";"
  fi
  if [ "$bytes" -lt "$3" ] || [ "$bytes" -gt "$4" ] || [ "$first" -lt "$5" ]; then
    verdict=FAIL; why+=" $bytes bytes from $first reached the model, expected $6;"
  fi
  if [ "$seeks" -gt "$max_seeks" ]; then
    verdict=FAIL; why+=" more than $max_seeks seeks: not read in file order;"
  fi
  if [ "$requests" -gt "$7" ]; then
    verdict=FAIL; why+=" more than $7 requests: smaller ones than cat's;"
  fi
  echo "$verdict - $1: $requests requests, $bytes bytes from $first, $seeks seeks${why:+ -$why}"
  [ "$verdict" = ok ]
}
# A round judged again, placed anew (place, a command, or :), where it
# failed: beside other work that pushes the page cache, what was placed in
# it or read ahead may go before the tool reaches it.  It fails only where
# three runs in a row fail.
round() {  # place, then run_and_judge's arguments
  local place=$1 try; shift
  for try in 1 2 3; do
    if ! $place; then echo "FAIL - $1: the file's pages could not be placed"; continue; fi
    run_and_judge "$@" && return 0
    [ "$try" = 3 ] || echo "(tried again: others' work may have taken the pages)"
  done
  fail=1
}
name_of() { [ "$1" = all ] && echo "all ${#cpus[@]} CPUs" || echo "CPUs $1"; }

for mask in "${masks[@]}"; do
  round : "$(name_of "$mask")" "$mask" "$size" $((4 * size)) 0 "the whole file (a cold run)" \
    "$requests"
done

half=$((size / 2))
exec 3<"$work/mnt/f"
place_half() { "$evict" "$work/mnt/f" && head -c "$half" "$work/mnt/f" >/dev/null && "$evict" "$work/mnt/f" "$half"; }
for mask in "${masks[@]}"; do
  # The kernel drops whole folios, so a little before the half may go too.
  round place_half "half cached, $(name_of "$mask")" "$mask" $((size - half)) $((size - half + (2 << 20))) \
    $((half - (2 << 20))) "the second half only" $((requests / 2 + 1))
done
exec 3<&-

# A device that reads nothing ahead (read_ahead_kb 0, which an
# administrator may set): the front asks in pieces of the kernel's default
# all the same, and the result is the same.
bdi=/sys/class/bdi/$(mountpoint -d "$work/mnt" 2>/dev/null)/read_ahead_kb
if [ -w "$bdi" ]; then
  kept=$(cat "$bdi")
  echo 0 >"$bdi"
  round "$evict $work/mnt/f" "no read-ahead, all ${#cpus[@]} CPUs" all "$size" $((4 * size)) 0 "the whole file" 1000000
  echo "$kept" >"$bdi"
fi
exit $fail
