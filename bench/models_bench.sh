#!/usr/bin/env bash
# Times the tool on storage it was not tuned on, as ratios to `cat FILE
# >/dev/null` measured within one run (the machine is shared: the ratios
# matter, not the times).
#   bench/models_bench.sh [TOOL] [RUNS] [SIZES_MIB...]
# Defaults: build/filecrc, 3 runs, a file of 256 MiB.  As root (FUSE).
#
# Each row set is one mount of bench/diskmodel:
#   usb        --model=usb: one request at a time, 0.3 ms each, 40 MB/s
#   net        --model=net: 1.5 ms a request, 64 in flight, 1 GB/s
#   hdd+Nus    --model=hdd --request-us=N ($REQUEST_US, default 200): the
#              spinning disk with a cost on every request
#   hdd-fifo   --model=hdd --elevator=fifo --background=12: served in
#              arrival order, the kernel's own read-ahead limit
#   hdd-pair   --model=hdd, two readers at once on two cold files: two cats
#              against two tools (each pinned to CPUs of its own: 1 CPU
#              each, 2 each, or both unconfined); the time is the pair's
#              wall time, the counts the pair's
#   hdd-fifo-pair  the same pairs on --model=hdd --elevator=fifo, where the
#              two readers' requests are served as they come, not one
#              file's run ahead of the other's
# $SETUPS, a list of these names, runs only those.
# Before the rows the mount's read-ahead window (the bdi's read_ahead_kb) is
# checked to be the default 128 KiB, as on most USB sticks and spinning
# disks, and set so if it is not; FUSE's max_background is shown too.
#
# Every run starts cold (the file's pages are evicted through the mount,
# untimed, and each open through the model is cold anyway); the model's
# .stats give the requests, seeks and bytes of each command.  Each command
# is run RUNS times, interleaved with the others, and the median counts.
# Every result line is checked against the tool's line for the source file
# (read warm): "wrong" counts the runs whose line differed.  "off" counts the
# runs that did not take exactly the file's bytes from the model (fewer: not
# all of it cold; more: pages read twice).  Each such run is also told on
# standard error.
set -euo pipefail
tool=$(readlink -f "${1:-build/filecrc}")
runs=${2:-3}
shift 2 2>/dev/null || shift $#
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256)
request_us=${REQUEST_US:-200}
model=$(readlink -f "${DISKMODEL:-$(dirname "$tool")/diskmodel}")
evict=$(readlink -f "${EVICT:-$(dirname "$tool")/evict}")
for exe in "$tool" "$model" "$evict"; do
  [ -x "$exe" ] || { echo "models_bench: $exe: not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/filecrc-models-bench.XXXXXX")
. "$(dirname "$0")/fusemount.sh"
trap 'fuse_cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir "$work/src" "$work/mnt"
# FUSE's connection settings, to show; mounted only for this run if absent.
fuse_connections

cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done))
n=${#cpus[@]}
one=${cpus[0]}
two="${cpus[0]},${cpus[1 % n]}"
# The pair's second reader on CPUs of its own.
one_b=${cpus[2 % n]}
two_b="${cpus[2 % n]},${cpus[3 % n]}"
names=(cat "filecrc, 1 CPU" "filecrc, 2 CPUs" "filecrc, all $n")
pair_names=("2 x cat" "2 x filecrc, 1 CPU" "2 x filecrc, 2 CPUs" "2 x filecrc, all $n")
now() { date +%s%N; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1e6 }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
stats() { awk '{ print $2 }' "$work/mnt/.stats" | tr '\n' ' '; }  # requests bytes seeks

declare -A expect
for size in "${sizes[@]}"; do
  for f in "f$size" "p${size}a" "p${size}b"; do
    head -c $((size << 20)) /dev/urandom >"$work/src/$f"
    cat "$work/src/$f" >/dev/null
    expect[$f]=$("$tool" "$work/src/$f")
  done
done

mount_model() {  # model options...
  fuse_mount "$model" "$work/src" "$work/mnt" "$@" || exit 1
  echo "# diskmodel $*: bdi $(mountpoint -d "$work/mnt") read_ahead_kb $(fuse_read_ahead 128), max_background $(fuse_background)"
}

run() {  # command number, file
  case $1 in
    0) cat "$2" >/dev/null ;;
    1) taskset -c "$one" "$tool" "$2" ;;
    2) taskset -c "$two" "$tool" "$2" ;;
    3) "$tool" "$2" ;;
  esac
}
run_b() {  # the pair's second reader
  case $1 in
    0) cat "$2" >/dev/null ;;
    1) taskset -c "$one_b" "$tool" "$2" ;;
    2) taskset -c "$two_b" "$tool" "$2" ;;
    3) "$tool" "$2" ;;
  esac
}

row() {  # setup, size, name, times, reqs, seeks, bytes, wrong, off, cat's median time
  printf '%-13s %7s  %-22s %9s %7s %9s %7s %7s %5s %4s\n' "$1" "$2MiB" "$3" "$(ms "$(median <<<"$4")")" \
    "$(ratio "$(median <<<"$4")" "${10}")" "$(median <<<"$5")" "$(median <<<"$6")" \
    "$(mib "$(median <<<"$7")")" "$8" "$9"
}
# Counts a run's failures in wrong[i] and off[i] and tells them.
judge() {  # setup, command name, run, bytes taken, bytes expected, then pairs of line got, line expected
  local setup=$1 name=$2 r=$3 got=$4 want=$5
  shift 5
  if [ "$got" -ne "$want" ]; then
    off[i]=$(( ${off[i]:-0} + 1 ))
    echo "models_bench: $setup, $name, run $((r + 1)): $got bytes from the model, not $want" >&2
  fi
  while [ $# -ge 2 ]; do
    if [ "$1" != "$2" ]; then
      wrong[i]=$(( ${wrong[i]:-0} + 1 ))
      echo "models_bench: $setup, $name, run $((r + 1)): \"$1\", not \"$2\"" >&2
    fi
    shift 2
  done
}

# One reader: cat and the tool on one file, interleaved.
measure() {  # setup, size
  local setup=$1 size=$2 f=$work/mnt/f$2 i r t out a b
  local -a times=() reqs=() seeks=() bytes=() wrong=() off=()
  for ((r = 0; r < runs; r++)); do
    for i in "${!names[@]}"; do
      "$evict" "$f"
      read -ra a <<<"$(stats)"
      s=$(now); out=$(run "$i" "$f"); t=$(( $(now) - s ))
      read -ra b <<<"$(stats)"
      times[i]+=" $t"; reqs[i]+=" $((b[0] - a[0]))"; bytes[i]+=" $((b[1] - a[1]))"; seeks[i]+=" $((b[2] - a[2]))"
      if [ "$i" = 0 ]; then judge "$setup" "${names[i]}" "$r" $((b[1] - a[1])) $((size << 20))
      else judge "$setup" "${names[i]}" "$r" $((b[1] - a[1])) $((size << 20)) "$out" "${expect[f$size]}"; fi
    done
  done
  local c
  c=$(median <<<"${times[0]}")
  for i in "${!names[@]}"; do
    row "$setup" "$size" "${names[i]}" "${times[i]}" "${reqs[i]}" "${seeks[i]}" "${bytes[i]}" "${wrong[i]:-0}" "${off[i]:-0}" "$c"
  done
}

# Two readers at once on two files, interleaved over the kinds of pair.
measure_pair() {  # setup, size
  local setup=$1 size=$2 fa=$work/mnt/p$2a fb=$work/mnt/p$2b i r t a b pa pb oa ob
  local -a times=() reqs=() seeks=() bytes=() wrong=() off=()
  for ((r = 0; r < runs; r++)); do
    for i in "${!pair_names[@]}"; do
      "$evict" "$fa"; "$evict" "$fb"
      read -ra a <<<"$(stats)"
      s=$(now)
      run "$i" "$fa" >"$work/out.a" & pa=$!
      run_b "$i" "$fb" >"$work/out.b" & pb=$!
      wait "$pa"; wait "$pb"
      t=$(( $(now) - s ))
      read -ra b <<<"$(stats)"
      times[i]+=" $t"; reqs[i]+=" $((b[0] - a[0]))"; bytes[i]+=" $((b[1] - a[1]))"; seeks[i]+=" $((b[2] - a[2]))"
      oa=$(cat "$work/out.a"); ob=$(cat "$work/out.b")
      if [ "$i" = 0 ]; then judge "$setup" "${pair_names[i]}" "$r" $((b[1] - a[1])) $((2 * (size << 20)))
      else judge "$setup" "${pair_names[i]}" "$r" $((b[1] - a[1])) $((2 * (size << 20))) \
             "$oa" "${expect[p${size}a]}" "$ob" "${expect[p${size}b]}"; fi
    done
  done
  local c
  c=$(median <<<"${times[0]}")
  for i in "${!pair_names[@]}"; do
    row "$setup" "$size" "${pair_names[i]}" "${times[i]}" "${reqs[i]}" "${seeks[i]}" "${bytes[i]}" "${wrong[i]:-0}" "${off[i]:-0}" "$c"
  done
}

echo "Through bench/diskmodel (medians of $runs runs; requests, seeks and MiB in as the model counted them; wrong and off: runs with a wrong line or other than the file's bytes)"
printf '%-13s %7s  %-22s %9s %7s %9s %7s %7s %5s %4s\n' setup size command ms "x cat" requests seeks "MiB in" wrong off
setups=("usb|--model=usb" "net|--model=net" "hdd+${request_us}us|--model=hdd --request-us=$request_us"
        "hdd-fifo|--model=hdd --elevator=fifo --background=12" "hdd-pair|--model=hdd"
        "hdd-fifo-pair|--model=hdd --elevator=fifo")
for entry in "${setups[@]}"; do
  setup=${entry%%|*}
  case " ${SETUPS:-$setup} " in *" $setup "*) ;; *) continue ;; esac
  read -ra opts <<<"${entry#*|}"
  mount_model "${opts[@]}"
  for size in "${sizes[@]}"; do
    if [[ $setup == *-pair ]]; then measure_pair "$setup" "$size"; else measure "$setup" "$size"; fi
  done
  fuse_unmount
done
