#!/usr/bin/env bash
# Times the whole tool against cat and cksum (and rhash, when installed) on a
# warm file, runs interleaved, best of several, and prints the ratios.
#   bench/tool_bench.sh [TOOL] [SIZE_MIB] [RUNS]
set -euo pipefail
tool=${1:-build/filecrc}
size_mib=${2:-512}
runs=${3:-7}
file=$(mktemp "${TMPDIR:-/tmp}/filecrc-bench.XXXXXX")
trap 'rm -f "$file"' EXIT
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache

names=(cat filecrc "filecrc -s" cksum)
cmds=("cat '$file' >/dev/null" "'$tool' '$file' >/dev/null" "'$tool' -s '$file' >/dev/null"
      "cksum '$file' >/dev/null")
if command -v rhash >/dev/null 2>&1; then
  names+=("rhash --crc32")
  cmds+=("rhash --crc32 '$file' >/dev/null")
fi

declare -a best
for ((r = 0; r < runs; r++)); do
  for i in "${!cmds[@]}"; do
    start=$(date +%s%N)
    eval "${cmds[$i]}"
    t=$(( $(date +%s%N) - start ))
    if [ -z "${best[$i]:-}" ] || [ "$t" -lt "${best[$i]}" ]; then best[$i]=$t; fi
  done
done

printf '%s MiB, warm, best of %s runs\n' "$size_mib" "$runs"
printf '%-16s %10s %10s\n' command ms "x cat"
for i in "${!cmds[@]}"; do
  awk -v n="${names[$i]}" -v t="${best[$i]}" -v c="${best[0]}" \
    'BEGIN { printf "%-16s %10.1f %10.2f\n", n, t / 1e6, t / c }'
done
