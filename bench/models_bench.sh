#!/usr/bin/env bash
# Times the tool on storage it was not tuned on, beside `cat FILE >/dev/null`
# measured within one run (the machine is shared: the ratios matter, not the
# times), and beside the best time the storage allows.
#   bench/models_bench.sh [TOOL] [RUNS] [SIZES_MIB...]
# Defaults: build/filecrc, 5 runs, each row at its own size (below); given
# sizes, every row at each of them.  As root (FUSE, loop devices).
#
# Each row set is one mount of bench/diskmodel (size by default, options):
#   deep       1024 MiB  --model=queue --latency-us=5000 --queue=32
#              --rate=1000: a far device with a deep queue, 5 ms a request,
#              32 at once, 1 GB/s; FUSE's queue raised to 32 to match
#              (max_background and congestion_threshold of the mount's
#              connection in /sys/fs/fuse/connections)
#   iops       512 MiB  --model=queue --latency-us=1000 --queue=4 --rate=125:
#              a volume capped in operations, 1 ms, 4 at once, 125 MB/s
#   usb        256 MiB  --model=usb: one request at a time, 0.3 ms each,
#              40 MB/s
#   net        1024 MiB  --model=net: 1.5 ms a request, 64 at once, 1 GB/s
#   net16      1024 MiB  --model=queue --latency-us=2000 --queue=16
#              --rate=500: a share 2 ms away, 16 at once, 500 MB/s
#   hdd        512 MiB  --model=hdd: one spinning disk, C-LOOK
#   hdd+Nus    512 MiB  --model=hdd --request-us=N ($REQUEST_US, default
#              200): the disk with a cost on every request
#   hdd-fifo   512 MiB  --model=hdd --elevator=fifo --background=12: served
#              in arrival order, the kernel's own read-ahead limit
#   hdd-pair   256 MiB  --model=hdd, two readers at once on two cold files:
#              two cats against two tools (each pinned to CPUs of its own:
#              1 CPU each, 2 each, or both unconfined)
#   hdd-fifo-pair  128 MiB  the same pairs on --model=hdd --elevator=fifo,
#              where the two readers' requests are served as they come
#   hdd-fifo-loop  128 MiB  the same pair behind a kernel I/O scheduler: an
#              ext4 image holding the two files (made with mkfs.ext4 on the
#              model's source folder, as the model is read-only) lies on
#              --model=hdd --elevator=fifo; a read-only loop device on the
#              image's file in the mount (losetup --direct-io=on, so that
#              the loop file's pages do not hide the model), the ext4 on it
#              mounted read-only; for each scheduler the loop device offers,
#              $LOOP_PAIRS (10) rounds of a pair of cats then a pair of
#              unconfined tools.  Each round's ratio is the tool pair's time
#              over the cat pair's just before it: the median and the worst
#              are given, for the pair and for its first finisher.  Without
#              loop devices or mkfs.ext4 the row says so and is skipped.
#              The loop device reads ahead 128 KiB, as a disk does
#              ($LOOP_READ_AHEAD_KB; "kernel": the loop's own choice, which
#              follows its backing file's and was 2560 KiB here).
# $SETUPS, a list of these names, runs only those.  A full run, 5 runs at the
# default sizes, takes about 20 minutes.
# Before the rows the mount's read-ahead window (the bdi's read_ahead_kb) is
# checked to be the default 128 KiB, as on most USB sticks and spinning
# disks, and set so if it is not; FUSE's max_background is shown too.
#
# "best" is the least time the model's figures allow for the bytes, with
# requests of the largest size the kernel sends a FUSE mount (1 MiB, FUSE's
# 256 pages a request; $MAX_REQUEST_KIB), N of them for the bytes:
#   queue (deep, iops, net, net16): latency L, Q at once, rate R:
#              max(bytes / R, N * L / Q) + L
#   usb        N * 0.3 ms + bytes / 40 MB/s
#   hdd        bytes / 160 MB/s + N * the request's cost (hdd+Nus) + one
#              seek across the bytes read and half a turn
#              (0.8 ms + 14.2 ms * sqrt(bytes / 1 TB) + 4.17 ms)
# For a pair, "best" is the pair's bytes read one file after the other
# (both files' bytes), "best 1st" one file's.
#
# Every run starts cold (the file's pages are evicted through the mount,
# untimed, and each open through the model is cold anyway); the model's
# .stats give the requests, seeks and bytes of each command.  Each command
# is run RUNS times, interleaved with the others, and the median counts; a
# pair's "1st" is when the first of its two readers finished.  Every result
# line is checked against the tool's line for the source file (read warm):
# "wrong" counts the runs whose line differed.  "off" counts the runs that
# did not take exactly the file's bytes from the model (fewer: not all of it
# cold; more: pages read twice).  Each such run is also told on standard
# error.
set -euo pipefail
tool=$(readlink -f "${1:-build/filecrc}")
runs=${2:-5}
shift 2 2>/dev/null || shift $#
sizes=("$@")
request_us=${REQUEST_US:-200}
max_request=$(( ${MAX_REQUEST_KIB:-1024} << 10 ))
loop_pairs=${LOOP_PAIRS:-10}
loop_read_ahead=${LOOP_READ_AHEAD_KB:-128}
model=$(readlink -f "${DISKMODEL:-$(dirname "$tool")/diskmodel}")
evict=$(readlink -f "${EVICT:-$(dirname "$tool")/evict}")
for exe in "$tool" "$model" "$evict"; do
  [ -x "$exe" ] || { echo "models_bench: $exe: not built" >&2; exit 1; }
done

# name|default size MiB|diskmodel options|best: queue L_us Q MBps, one fixed_us MBps or hdd request_us|FUSE queue
setups=("deep|1024|--model=queue --latency-us=5000 --queue=32 --rate=1000|queue 5000 32 1000|32"
        "iops|512|--model=queue --latency-us=1000 --queue=4 --rate=125|queue 1000 4 125|"
        "usb|256|--model=usb|one 300 40|"
        "net|1024|--model=net|queue 1500 64 1000|"
        "net16|1024|--model=queue --latency-us=2000 --queue=16 --rate=500|queue 2000 16 500|"
        "hdd|512|--model=hdd|hdd 0|"
        "hdd+${request_us}us|512|--model=hdd --request-us=$request_us|hdd $request_us|"
        "hdd-fifo|512|--model=hdd --elevator=fifo --background=12|hdd 0|"
        "hdd-pair|256|--model=hdd|hdd 0|"
        "hdd-fifo-pair|128|--model=hdd --elevator=fifo|hdd 0|"
        "hdd-fifo-loop|128|--model=hdd --elevator=fifo|hdd 0|")
chosen=()
for entry in "${setups[@]}"; do
  case " ${SETUPS:-${entry%%|*}} " in *" ${entry%%|*} "*) chosen+=("$entry") ;; esac
done
row_sizes() {  # entry: the sizes it runs at
  if [ ${#sizes[@]} -gt 0 ]; then echo "${sizes[@]}"; else local fields; IFS='|' read -ra fields <<<"$1"; echo "${fields[1]}"; fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/filecrc-models-bench.XXXXXX")
. "$(dirname "$0")/fusemount.sh"
# What the loop row made, undone in reverse: mounts, loop devices.
ext_mounts=()
loops=()
readers=()
loop_cleanup() {
  local i
  if [ ${#readers[@]} -gt 0 ]; then
    kill "${readers[@]}" 2>/dev/null || true
    wait "${readers[@]}" 2>/dev/null || true
  fi
  readers=()
  for ((i = ${#ext_mounts[@]} - 1; i >= 0; i--)); do umount "${ext_mounts[i]}" 2>/dev/null || true; done
  ext_mounts=()
  for ((i = ${#loops[@]} - 1; i >= 0; i--)); do losetup -d "${loops[i]}" 2>/dev/null || true; done
  loops=()
}
cleanup() {
  loop_cleanup
  fuse_cleanup
  # Never a folder with something still mounted in it.
  if ! grep -q " $work/" /proc/mounts; then rm -rf "$work"; else
    echo "models_bench: $work left: still mounted there" >&2; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$work/src" "$work/mnt" "$work/ext"
# FUSE's connection settings, to show and set; mounted only for this run if absent.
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
# Nanoseconds, from the shell's own clock: no process started to read it.
now() { local t=${EPOCHREALTIME//[.,]/}; echo $((t * 1000)); }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { tr ' ' '\n' | grep . | sort -g | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1e6 }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
stats() { awk '{ print $2 }' "$work/mnt/.stats" | tr '\n' ' '; }  # requests bytes seeks

# The least time, in ns, that the model's figures allow for BYTES (see above).
best() {  # best words, bytes
  awk -v figures="$1" -v bytes="$2" -v maxreq="$max_request" 'BEGIN {
    split(figures, p, " ")
    n = int((bytes + maxreq - 1) / maxreq)
    if (p[1] == "queue") {
      l = p[2] * 1e-6; t = bytes / (p[4] * 1e6); q = n * l / p[3]
      t = (q > t ? q : t) + l
    } else if (p[1] == "one") {
      t = n * p[2] * 1e-6 + bytes / (p[3] * 1e6)
    } else {
      t = bytes / 160e6 + n * p[2] * 1e-6 + 0.8e-3 + 14.2e-3 * sqrt(bytes / 1e12) + 0.5 * 60 / 7200
    }
    printf "%.0f", t * 1e9
  }'
}

# The files the chosen rows read, each made once: f<size> for one reader,
# p<size>a and p<size>b for a pair, ext<size>.img for the loop row.
declare -A expect
make_file() {  # name, MiB
  [ -e "$work/src/$1" ] && return 0
  head -c $(($2 << 20)) /dev/urandom >"$work/src/$1"
  expect[$1]=$("$tool" "$work/src/$1")
}
loop_why=
for entry in "${chosen[@]}"; do
  setup=${entry%%|*}
  for size in $(row_sizes "$entry"); do
    case $setup in
      *-pair) make_file "p${size}a" "$size"; make_file "p${size}b" "$size" ;;
      *-loop) make_file "p${size}a" "$size"; make_file "p${size}b" "$size" ;;
      *) make_file "f$size" "$size" ;;
    esac
  done
done

# The ext4 image for the loop row, made on the source folder through a loop
# device of its own (the model's mount is read-only).  Sets loop_why, if it
# cannot be made.
make_image() {  # MiB
  local size=$1 img=$work/src/ext$1.img dev
  command -v mkfs.ext4 >/dev/null || { loop_why="no mkfs.ext4 (e2fsprogs)"; return; }
  # Both files, an eighth more for the file system, and its journal.
  truncate -s $(( (2 * size + size / 8 + 64) << 20 )) "$img"
  mkfs.ext4 -F -q -m 0 "$img" >/dev/null 2>&1 || { loop_why="mkfs.ext4 failed on $img"; return; }
  dev=$(losetup -f --show "$img" 2>&1) || { loop_why="no loop device can be made here (losetup: $dev)"; return; }
  loops+=("$dev")
  if ! mount -t ext4 "$dev" "$work/ext" 2>/dev/null; then
    loop_cleanup
    loop_why="the ext4 image does not mount ($dev)"
    return
  fi
  ext_mounts+=("$work/ext")
  cp "$work/src/p${size}a" "$work/ext/a"
  cp "$work/src/p${size}b" "$work/ext/b"
  sync -f "$work/ext/a"
  loop_cleanup
}
for entry in "${chosen[@]}"; do
  [[ ${entry%%|*} == *-loop ]] || continue
  for size in $(row_sizes "$entry"); do
    make_image "$size"
    [ -z "$loop_why" ] || break
  done
done

mount_model() {  # model options...
  fuse_mount "$model" "$work/src" "$work/mnt" "$@" || exit 1
  echo "# diskmodel $*: bdi $(mountpoint -d "$work/mnt") read_ahead_kb $(fuse_read_ahead 128), max_background $(fuse_background)"
}

# Becomes command number N (0: cat, 1-3: the tool on 1 CPU, 2, all) on
# FILE, as reader a or b of a pair (b on CPUs of its own): run it in a
# subshell, whose process is then the reader's own, to time or to stop.
reader() {  # a or b, command number, file
  local c1=$one c2=$two
  [ "$1" = a ] || { c1=$one_b; c2=$two_b; }
  case $2 in
    0) exec cat "$3" >/dev/null ;;
    1) exec taskset -c "$c1" "$tool" "$3" ;;
    2) exec taskset -c "$c2" "$tool" "$3" ;;
    3) exec "$tool" "$3" ;;
  esac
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

single_format='%-13s %7s  %-22s %9s %7s %9s %7s %9s %7s %7s %5s %4s\n'
pair_format='%-13s %7s  %-22s %9s %7s %9s %7s %9s %9s %9s %7s %7s %5s %4s\n'
loop_format='%-13s %7s  %-11s %9s %9s %6s %6s %6s %6s %9s %9s %7s %7s %5s %4s\n'
header=
heading() {  # kind
  [ "$header" != "$1" ] || return 0
  header=$1
  case $1 in
    single) printf "$single_format" setup size command ms "x cat" best "x best" requests seeks "MiB in" wrong off ;;
    pair) printf "$pair_format" setup size command "pair ms" "x cats" "1st ms" "x 1st" best "best 1st" requests seeks "MiB in" wrong off ;;
    loop) printf "$loop_format" setup size scheduler "cats ms" "tools ms" "x med" "x max" "1st x" "1st max" best "best 1st" "seeks c" "seeks t" wrong off ;;
  esac
}

# One reader: cat and the tool on one file, interleaved.
measure() {  # setup, size, best words
  local setup=$1 size=$2 f=$work/mnt/f$2 i r s t out a b c opt
  local -a times=() reqs=() seeks=() bytes=() wrong=() off=()
  for ((r = 0; r < runs; r++)); do
    for i in "${!names[@]}"; do
      "$evict" "$f"
      read -ra a <<<"$(stats)"
      # A failing run shows as a wrong line.
      s=$(now); out=$(reader a "$i" "$f") || true; t=$(( $(now) - s ))
      read -ra b <<<"$(stats)"
      times[i]+=" $t"; reqs[i]+=" $((b[0] - a[0]))"; bytes[i]+=" $((b[1] - a[1]))"; seeks[i]+=" $((b[2] - a[2]))"
      if [ "$i" = 0 ]; then judge "$setup" "${names[i]}" "$r" $((b[1] - a[1])) $((size << 20))
      else judge "$setup" "${names[i]}" "$r" $((b[1] - a[1])) $((size << 20)) "$out" "${expect[f$size]}"; fi
    done
  done
  c=$(median <<<"${times[0]}")
  opt=$(best "$3" $((size << 20)))
  heading single
  for i in "${!names[@]}"; do
    t=$(median <<<"${times[i]}")
    printf "$single_format" "$setup" "${size}MiB" "${names[i]}" "$(ms "$t")" "$(ratio "$t" "$c")" \
      "$(ms "$opt")" "$(ratio "$t" "$opt")" "$(median <<<"${reqs[i]}")" "$(median <<<"${seeks[i]}")" \
      "$(mib "$(median <<<"${bytes[i]}")")" "${wrong[i]:-0}" "${off[i]:-0}"
  done
}

# Two readers at once, each its command (0-3) on its file; sets pair_t and
# first_t (ns) and leaves their lines in $work/out.a and out.b.
run_pair() {  # command number, file a, file b
  local s ended
  s=$(now)
  reader a "$1" "$2" >"$work/out.a" & readers=($!)
  reader b "$1" "$3" >"$work/out.b" & readers+=($!)
  # A failing reader shows as a wrong line.
  wait -n -p ended "${readers[@]}" || true
  first_t=$(( $(now) - s ))
  if [ "$ended" = "${readers[0]}" ]; then wait "${readers[1]}" || true; else wait "${readers[0]}" || true; fi
  pair_t=$(( $(now) - s ))
  readers=()
}

# Two readers at once on two files, interleaved over the kinds of pair.
measure_pair() {  # setup, size, best words
  local setup=$1 size=$2 fa=$work/mnt/p$2a fb=$work/mnt/p$2b i r t f a b c c1 opt opt1
  local -a times=() firsts=() reqs=() seeks=() bytes=() wrong=() off=()
  for ((r = 0; r < runs; r++)); do
    for i in "${!pair_names[@]}"; do
      "$evict" "$fa"; "$evict" "$fb"
      read -ra a <<<"$(stats)"
      run_pair "$i" "$fa" "$fb"
      read -ra b <<<"$(stats)"
      times[i]+=" $pair_t"; firsts[i]+=" $first_t"
      reqs[i]+=" $((b[0] - a[0]))"; bytes[i]+=" $((b[1] - a[1]))"; seeks[i]+=" $((b[2] - a[2]))"
      if [ "$i" = 0 ]; then judge "$setup" "${pair_names[i]}" "$r" $((b[1] - a[1])) $((2 * (size << 20)))
      else judge "$setup" "${pair_names[i]}" "$r" $((b[1] - a[1])) $((2 * (size << 20))) \
             "$(cat "$work/out.a")" "${expect[p${size}a]}" "$(cat "$work/out.b")" "${expect[p${size}b]}"; fi
    done
  done
  c=$(median <<<"${times[0]}"); c1=$(median <<<"${firsts[0]}")
  opt=$(best "$3" $((2 * (size << 20)))); opt1=$(best "$3" $((size << 20)))
  heading pair
  for i in "${!pair_names[@]}"; do
    t=$(median <<<"${times[i]}"); f=$(median <<<"${firsts[i]}")
    printf "$pair_format" "$setup" "${size}MiB" "${pair_names[i]}" "$(ms "$t")" "$(ratio "$t" "$c")" \
      "$(ms "$f")" "$(ratio "$f" "$c1")" "$(ms "$opt")" "$(ms "$opt1")" "$(median <<<"${reqs[i]}")" \
      "$(median <<<"${seeks[i]}")" "$(mib "$(median <<<"${bytes[i]}")")" "${wrong[i]:-0}" "${off[i]:-0}"
  done
}

# The pair behind a loop device and each of its schedulers.
measure_loop() {  # setup, size, best words
  local setup=$1 size=$2 img=$work/mnt/ext$2.img dev sched fa=$work/ext/a fb=$work/ext/b
  local i r a b ct c1 opt opt1 dio q ra
  dev=$(losetup -f --show -r --direct-io=on "$img" 2>/dev/null) ||
    dev=$(losetup -f --show -r "$img" 2>/dev/null) || {
      echo "# $setup: skipped: no loop device on $img ($(losetup -f 2>&1 | head -n 1))"; return; }
  loops+=("$dev")
  dio=$(cat "/sys/block/${dev#/dev/}/loop/dio" 2>/dev/null || echo 0)
  if ! mount -t ext4 -o ro,noload "$dev" "$work/ext" 2>/dev/null; then
    echo "# $setup: skipped: the image does not mount from $dev"
    loop_cleanup
    return
  fi
  ext_mounts+=("$work/ext")
  # The extent trees cached, so that each run takes the files' bytes only.
  filefrag "$fa" "$fb" >/dev/null 2>&1 || true
  q=/sys/block/${dev#/dev/}/queue
  ra=$(cat "$q/read_ahead_kb")
  if [ "$loop_read_ahead" != kernel ] && [ "$ra" != "$loop_read_ahead" ]; then
    echo "$loop_read_ahead" >"$q/read_ahead_kb"
    ra="$ra, set to $(cat "$q/read_ahead_kb")"
  fi
  echo "# $setup: $dev on $img, direct I/O $([ "$dio" = 1 ] && echo on || echo "off (its pages evicted before each run)"), read_ahead_kb $ra, max_sectors_kb $(cat "$q/max_sectors_kb"); rounds of $loop_pairs"
  opt=$(best "$3" $((2 * (size << 20)))); opt1=$(best "$3" $((size << 20)))
  for sched in $(tr -d '[]' <"/sys/block/${dev#/dev/}/queue/scheduler"); do
    if ! echo "$sched" >"/sys/block/${dev#/dev/}/queue/scheduler" 2>/dev/null; then
      echo "# $setup: scheduler $sched refused"
      continue
    fi
    local -a times=() firsts=() seeks=() wrong=() off=()
    local ratios='' ratios1=''
    for ((r = 0; r < loop_pairs; r++)); do
      for i in 0 3; do
        "$evict" "$fa"; "$evict" "$fb"
        [ "$dio" = 1 ] || "$evict" "$img"
        read -ra a <<<"$(stats)"
        run_pair "$i" "$fa" "$fb"
        read -ra b <<<"$(stats)"
        times[i]+=" $pair_t"; firsts[i]+=" $first_t"; seeks[i]+=" $((b[2] - a[2]))"
        if [ "$i" = 0 ]; then
          judge "$setup $sched" "${pair_names[i]}" "$r" $((b[1] - a[1])) $((2 * (size << 20)))
          ct=$pair_t c1=$first_t
        else
          judge "$setup $sched" "${pair_names[i]}" "$r" $((b[1] - a[1])) $((2 * (size << 20))) \
            "$(cat "$work/out.a")" "${expect[p${size}a]}" "$(cat "$work/out.b")" "${expect[p${size}b]}"
          ratios+=" $(ratio "$pair_t" "$ct")"; ratios1+=" $(ratio "$first_t" "$c1")"
        fi
      done
    done
    heading loop
    printf "$loop_format" "$setup" "${size}MiB" "$sched" "$(ms "$(median <<<"${times[0]}")")" \
      "$(ms "$(median <<<"${times[3]}")")" "$(ratio "$(median <<<"$ratios")" 1)" "$(largest <<<"$ratios")" \
      "$(ratio "$(median <<<"$ratios1")" 1)" "$(largest <<<"$ratios1")" "$(ms "$opt")" "$(ms "$opt1")" \
      "$(median <<<"${seeks[0]}")" "$(median <<<"${seeks[3]}")" \
      "$(( ${wrong[0]:-0} + ${wrong[3]:-0} ))" "$(( ${off[0]:-0} + ${off[3]:-0} ))"
  done
  loop_cleanup
}

echo "Through bench/diskmodel (medians of $runs runs; requests, seeks and MiB in as the model counted them; wrong and off: runs with a wrong line or other than the file's bytes; best: the least time the model allows)"
for entry in "${chosen[@]}"; do
  IFS='|' read -r setup _ options figures queue <<<"$entry"
  if [[ $setup == *-loop && -n $loop_why ]]; then
    echo "# $setup: skipped: $loop_why"
    continue
  fi
  read -ra opts <<<"$options"
  mount_model "${opts[@]}"
  [ -z "$queue" ] || echo "# $setup: FUSE's queue: $(fuse_queue "$queue" || echo "left as it was")"
  for size in $(row_sizes "$entry"); do
    case $setup in
      *-pair) measure_pair "$setup" "$size" "$figures" ;;
      *-loop) measure_loop "$setup" "$size" "$figures" ;;
      *) measure "$setup" "$size" "$figures" ;;
    esac
  done
  fuse_unmount
done
