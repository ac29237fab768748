#!/usr/bin/env bash
# Times the whole tool against `cat FILE >/dev/null` on warm files, and its
# start-up against cksum's, and prints ratios measured within one run (the
# machine is shared: the ratios matter, not the times).
#   bench/tool_bench.sh [TOOL] [RUNS] [SIZES_MIB...]
# Defaults: build/filecrc, 5 runs, files of 12 MiB less a byte (the last size
# the tool reads on one thread), 12 MiB,
# 64 MiB, 1 GiB and 4 GiB.  Each command is run RUNS times, interleaved with
# cat, and the best time counts.  "1 CPU" and "2 CPUs" run both the tool and
# cat under taskset.  `dd bs=64000` reads as the sequential pass does, with
# no CRC.
set -euo pipefail
tool=$(readlink -f "${1:-build/filecrc}")
runs=${2:-5}
shift 2 2>/dev/null || shift $#
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(12- 12 64 1024 4096)
work=$(mktemp -d "${TMPDIR:-/tmp}/filecrc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done))
one=${cpus[0]}
two="${cpus[0]},${cpus[1]:-${cpus[0]}}"

now() { date +%s%N; }
best() {  # command...: the best of $runs times, in ns
  local b= t s
  for ((r = 0; r < runs; r++)); do
    s=$(now); "$@" >/dev/null 2>&1; t=$(( $(now) - s ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
catf() { cat "$1" >/dev/null; }

head -c $((64 << 20)) /dev/urandom >"$work/seed"
printf '%-10s %-7s %9s  %-14s %-14s %-14s %-14s\n' size cpus "cat ms" "filecrc" "filecrc -s" "filecrc -v" "dd bs=64000"
for size in "${sizes[@]}"; do
  if [ "$size" = 12- ]; then bytes=$(( (12 << 20) - 1 )); label="12MiB-1"
  else bytes=$((size << 20)); label="${size}MiB"; fi
  f="$work/f"
  while [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -lt "$bytes" ]; do cat "$work/seed" >>"$f"; done
  truncate -s "$bytes" "$f"
  cat "$f" >/dev/null
  for mask in all "$two" "$one"; do
    if [ "$mask" = all ]; then pre=(); name=all
    else pre=(taskset -c "$mask"); name=$(( $(tr -cd , <<<"$mask" | wc -c) + 1 ))" CPU"; fi
    c=$(best "${pre[@]}" cat "$f")
    t=$(best "${pre[@]}" "$tool" "$f")
    s=$(best "${pre[@]}" "$tool" -s "$f")
    v=$(best "${pre[@]}" "$tool" -v "$f")
    d=$(best "${pre[@]}" dd if="$f" of=/dev/null bs=64000)
    printf '%-10s %-7s %9.1f  %-14s %-14s %-14s %-14s\n' "$label" "$name" "$(awk -v c="$c" 'BEGIN{print c/1e6}')" \
      "$(ratio "$t" "$c")" "$(ratio "$s" "$c")" "$(ratio "$v" "$c")" "$(ratio "$d" "$c")"
  done
  rm -f "$f"
done

# Start-up: one process per small file.
mkdir "$work/small"
for i in $(seq 1500); do head -c 1024 "$work/seed" >"$work/small/$i"; done
each() { find "$work/small" -type f | xargs -n1 "$@" >/dev/null; }
c=$(best each cksum)
t=$(best each "$tool")
printf '\nxargs -n1 over 1500 files of 1 KiB: cksum %.1f ms, filecrc %.1f ms, %s x cksum\n' \
  "$(awk -v c="$c" 'BEGIN{print c/1e6}')" "$(awk -v t="$t" 'BEGIN{print t/1e6}')" "$(ratio "$t" "$c")"
