#!/usr/bin/env bash
# Times the tool reading from storage, as ratios to `cat FILE >/dev/null`
# measured within one run (the machine is shared: the ratios matter, not the
# times).
#   bench/storage_bench.sh [TOOL] [RUNS] [SIZES_MIB...]
# Defaults: build/filecrc, 3 runs, files of 256 and 1024 MiB.
#
# First through bench/diskmodel, as root: its model of one spinning disk
# (hdd), then of a flash drive (ssd).  Every open through the model starts
# cold, which the bytes it served confirm ("MiB in" is the file's size).  The
# model's counts of requests and seeks are given for each command.  Before
# each run the file's pages are evicted through the mount, untimed: the
# kernel drops what a FUSE file has in the cache when it is opened cold, and
# dropping the previous run's 256 MiB took 40-60 ms of the next run's open,
# which no real device charges.  Then on
# this machine's own disk: cold (the file's pages evicted before each run
# with bench/evict, which drops that file's pages and no others), half
# cached (the first half read, the second evicted) and warm; "cached" is
# what fincore found in the page cache before the run.
#
# Each command is run RUNS times, interleaved with the others, and the
# median time counts.  The tool runs on one CPU and on two (taskset) and on
# all, with and without -v (standard output to /dev/null); cat runs
# unconfined, and once more on the tool's one CPU ("cat, 1 CPU"): a CPU of
# a shared machine may be slower than the one the scheduler finds free.
# The model and the evicter are taken from TOOL's folder, or from
# $DISKMODEL and $EVICT.  bench/models_bench.sh times the tool on the
# model's other devices (usb, net, a per-request cost, a fifo elevator, two
# readers at once).  MODELS (default "hdd ssd") names the models to run;
# empty, only this machine's disk.
set -euo pipefail
tool=$(readlink -f "${1:-build/filecrc}")
runs=${2:-3}
shift 2 2>/dev/null || shift $#
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
model=$(readlink -f "${DISKMODEL:-$(dirname "$tool")/diskmodel}")
evict=$(readlink -f "${EVICT:-$(dirname "$tool")/evict}")
for exe in "$tool" "$model" "$evict"; do
  [ -x "$exe" ] || { echo "storage_bench: $exe: not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/filecrc-storage-bench.XXXXXX")
. "$(dirname "$0")/fusemount.sh"
trap 'fuse_cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir "$work/src" "$work/mnt"

cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done))
one=${cpus[0]}
two="${cpus[0]},${cpus[1]:-${cpus[0]}}"
names=(cat "filecrc, 1 CPU" "filecrc, 2 CPUs" "filecrc, all ${#cpus[@]}"
       "filecrc -v, 1 CPU" "filecrc -v, 2 CPUs" "filecrc -v, all ${#cpus[@]}" "cat, 1 CPU")
run() {  # command number, file
  case $1 in
    0) cat "$2" >/dev/null ;;
    1) taskset -c "$one" "$tool" "$2" >/dev/null ;;
    2) taskset -c "$two" "$tool" "$2" >/dev/null ;;
    3) "$tool" "$2" >/dev/null ;;
    4) taskset -c "$one" "$tool" -v "$2" >/dev/null ;;
    5) taskset -c "$two" "$tool" -v "$2" >/dev/null ;;
    6) "$tool" -v "$2" >/dev/null ;;
    7) taskset -c "$one" cat "$2" >/dev/null ;;
  esac
}
now() { date +%s%N; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1e6 }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }

for size in "${sizes[@]}"; do
  head -c $((size << 20)) /dev/urandom >"$work/src/f$size"
done

# times[i], counts[i]...: one word per run of command i.
prepare=:
measure() {  # setup name, size, file, whether the model counts (1 or 0)
  local setup=$1 size=$2 f=$3 counted=$4 i r s t n b k
  local -a times=() reqs=() seeks=() bytes=() cached=()
  for ((r = 0; r < runs; r++)); do
    for i in "${!names[@]}"; do
      $prepare "$f" "$size"
      if [ "$counted" = 1 ]; then : >"$work/log"
      else cached[i]+=" $(fincore -b -n -o RES "$f" 2>/dev/null || echo 0)"; fi
      s=$(now); run "$i" "$f"; t=$(( $(now) - s ))
      times[i]+=" $t"
      if [ "$counted" = 1 ]; then
        read -r n b k < <(awk '{ n++; b += $2; k += $3 == "seek" } END { print n + 0, b + 0, k + 0 }' "$work/log")
        reqs[i]+=" $n"; bytes[i]+=" $b"; seeks[i]+=" $k"
      fi
    done
  done
  local c
  c=$(median <<<"${times[0]}")
  for i in "${!names[@]}"; do
    t=$(median <<<"${times[i]}")
    if [ "$counted" = 1 ]; then
      printf '%-8s %7s  %-20s %9s %7s %9s %7s %7s\n' "$setup" "${size}MiB" "${names[i]}" "$(ms "$t")" \
        "$(ratio "$t" "$c")" "$(median <<<"${reqs[i]}")" "$(median <<<"${seeks[i]}")" \
        "$(mib "$(median <<<"${bytes[i]}")")"
    else
      printf '%-8s %7s  %-20s %9s %7s %9s\n' "$setup" "${size}MiB" "${names[i]}" "$(ms "$t")" \
        "$(ratio "$t" "$c")" "$(mib "$(median <<<"${cached[i]}")")"
    fi
  done
}

models=${MODELS-hdd ssd}
[ -z "$models" ] || echo "Through bench/diskmodel (medians of $runs runs; requests, seeks and MiB in as the model counted them)"
[ -z "$models" ] || printf '%-8s %7s  %-20s %9s %7s %9s %7s %7s\n' model size command ms "x cat" requests seeks "MiB in"
evicted() { "$evict" "$1"; }
for kind in $models; do
  fuse_mount "$model" "$work/src" "$work/mnt" --model="$kind" --log="$work/log" || exit 1
  prepare=evicted
  for size in "${sizes[@]}"; do measure "$kind" "$size" "$work/mnt/f$size" 1; done
  prepare=:
  fuse_unmount
done

cold() { "$evict" "$1"; }
half() {
  local half=$(( ($2 << 20) / 2 ))
  "$evict" "$1"
  head -c "$half" "$1" >/dev/null
  "$evict" "$1" "$half"
}
warm() { cat "$1" >/dev/null; }
echo
echo "This machine's disk (medians of $runs runs; MiB cached before each run, by fincore)"
printf '%-8s %7s  %-20s %9s %7s %9s\n' cache size command ms "x cat" cached
for prepare in cold half warm; do
  for size in "${sizes[@]}"; do measure "$prepare" "$size" "$work/src/f$size" 0; done
done
