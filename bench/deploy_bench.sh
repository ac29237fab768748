#!/usr/bin/env bash
# Times the tool where it is deployed rather than on a bare machine, as
# ratios measured within one run (the machine is shared: the ratios matter,
# not the times), and counts what it reads and what it leaves cached.
#   bench/deploy_bench.sh [TOOL] [RUNS] [SIZE_MIB] [BIG_MIB] [ROW...]
# Defaults: build/filecrc, 5 runs, a file of 1024 MiB, and 4096 MiB for the
# CPU quota's second size (0 leaves it out; so does too little free memory),
# every row.  $ROWS, a list of row names, does as ROW...  As root, on cgroup
# v1 or v2 (bench/cgroup.sh makes the groups in whichever hierarchy has the
# controller).  Rows:
#
# memory   Memory cgroup: a group limited to 40 and to 200 MiB; the cold file
#          read by cat and by the tool on 1, 2 and all CPUs inside it.
#          "read x file" is what the command read from the device
#          (/usr/bin/time's %I), over the file's size: a page cache too small
#          for the read-ahead makes pages read twice.
# owner    Another owner's file: the tool run as user filecrc-bench on a file
#          of root's (mode 0644) and on the same bytes in a file of its own,
#          warm and cold.
# quota    CPU quota: a cpu group with one and two CPUs' worth of quota and
#          every CPU in the mask, against the tool held to that many CPUs by
#          taskset in the same group, warm.  A run shorter than a few
#          periods can spend a whole period's quota at once on every CPU and
#          finish before the throttling tells; the larger file is the one to
#          judge.
# noproc   No /proc: the cold file in a mount namespace with /proc
#          unmounted, against the same namespace with it.
# cache    Page cache kept: the file cached in a pattern (every other 16 MiB
#          chunk, each read with dd bs=64k; the second half; all but eight
#          holes of 2 MiB), the pages its read-ahead cached past a chunk
#          dropped and the whole checked page by page (bench/resident, which
#          asks mincore), all before the run and outside the groups, so
#          charged to another group; then one run of the tool or of cat in
#          a 40 and a 200 MiB group, by the file's own path and through an
#          overlay mount (lowerdir the file's folder, upperdir and workdir
#          empty on the same disk; the pattern cached through the lower
#          path).  "kept" is the share of the pages cached before that are
#          still cached after.
# second   A second reader: the cold file read at once by the tool in a
#          40 MiB group and by cat outside any group (the two started one
#          after the other, who first swapping every run), against cat in
#          the group and cat outside; "read x file" is the two's %I added
#          up.
# overlay  Through the overlay: cold, the tool against cat, both through the
#          merged folder; warm, the tool through it against the tool on the
#          file's own path, the file read in by cat ("warm") and as its
#          user wrote it, a copy made with dd bs=4k ("writ").  No group.
# eight    Eight cold files of 256 MiB, eight tools at once in one group of
#          400 MiB, then of 100 MiB, against eight cats at once in it; the
#          time is until all eight are done, the read their %I added up;
#          "active" is what of the group's page cache the kernel holds on
#          its active list as they end (the median, MiB): pages read twice,
#          which reclaim takes last, so that what is read ahead goes first.
# userns   A user namespace (unshare -Ur) in a 40 MiB group, with cachestat
#          answering ENOSYS (bench/nosys), on the cold file of the other
#          user, whom the namespace does not map; cat likewise.
# ra1m     A device that reads ahead 1 MiB: bench/diskmodel's spinning disk
#          (hdd) and its file share far away (net), read_ahead_kb 1024, a
#          cold file of 256 MiB in a 40 MiB group; "read x file" is the bytes
#          the model served over the file's size, "off" the runs that took
#          other than the file's bytes.
# filter   Syscall filters (bench/nosys): the tool with each of cachestat,
#          preadv2, sendfile, readahead, mincore, fadvise64 and
#          sched_getaffinity refused, with EPERM and with ENOSYS, on the
#          cold file, in a 40 MiB group and in none, against the tool
#          unfiltered in the same place.
#
# "cpu x cat(s)" (rows eight and userns) is the CPU time the command spent
# (/usr/bin/time's %U + %S, added up over the eight), over what cat spent:
# where every CPU has other work, the time follows it.  Each of those tables
# starts with the system's load and its runnable tasks (/proc/loadavg).
# BUSY=N starts N busy loops, each in a session of its own, for the whole
# bench (other work that takes every CPU, as a build or a test campaign
# beside it would); they end with it.
#
# Each command runs RUNS times, interleaved with the others of its table (the
# two sides of a ratio swap places every other run), and the median counts.
# Cold means the file's pages were evicted before the run (bench/evict, only
# that file's), outside the timing.  Every run's exit status and output are
# checked against a warm run's; any difference stops the bench.  The files
# live on the disk under /var/tmp (not tmpfs), or $TMPDIR; the helpers
# (evict, resident, nosys, diskmodel) are taken from TOOL's folder or from
# $EVICT, $RESIDENT, $NOSYS and $DISKMODEL.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
tool=$(readlink -f "${1:-build/filecrc}")
runs=${2:-5}
size=${3:-1024}
big=${4:-4096}
shift 4 2>/dev/null || shift $#
all_rows="memory owner quota noproc cache second overlay eight userns ra1m filter"
rows=" ${*:-${ROWS:-$all_rows}} "
bin=$(dirname "$tool")
evict=$(readlink -f "${EVICT:-$bin/evict}")
resident=$(readlink -f "${RESIDENT:-$bin/resident}")
nosys=$(readlink -f "${NOSYS:-$bin/nosys}")
model=$(readlink -f "${DISKMODEL:-$bin/diskmodel}")
die() { echo "deploy_bench: $*" >&2; exit 1; }
for w in $rows; do
  case " $all_rows " in *" $w "*) ;; *) die "no row '$w' (rows: $all_rows)" ;; esac
done
want_row() { case $rows in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
any_row() { local w; for w; do want_row "$w" && return 0; done; return 1; }
need=("$tool" "$evict" /usr/bin/time)
! want_row cache || need+=("$resident")
! any_row userns filter || need+=("$nosys")
! want_row ra1m || need+=("$model")
for exe in "${need[@]}"; do
  [ -x "$exe" ] || die "$exe: not built"
done
[ "$(id -u)" = 0 ] || die "needs root (cgroups, another user, mounts, namespaces)"
[ "$size" -ge 64 ] || die "a file of $size MiB is too small for the patterns (64 at least)"
. "$here/cgroup.sh"
. "$here/fusemount.sh"
memkind=$(cg_where memory) || die "no cgroup hierarchy (v1 or v2) has the memory controller"
memkind=${memkind%% *}
memfile=memory.limit_in_bytes; [ "$memkind" = v1 ] || memfile=memory.max
if want_row quota; then
  cpukind=$(cg_where cpu) || die "no cgroup hierarchy (v1 or v2) has the cpu controller"
  cpukind=${cpukind%% *}
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/filecrc-deploy-bench.XXXXXX")
chmod 755 "$work"  # the other user reads its file here
files=$work/files merged=$work/merged
mkdir "$files" "$work/upper" "$work/ovlwork" "$merged" "$work/src" "$work/mnt"
chmod 755 "$files"
user=filecrc-bench
made_user=
overlay=
busy_pids=()
cleanup() {
  local b
  for b in "${busy_pids[@]}"; do kill "$b" 2>/dev/null || true; done
  fuse_cleanup
  [ -z "$overlay" ] || umount "$merged" || true
  cg_cleanup
  rm -rf "$work"
  [ -z "$made_user" ] || userdel "$user" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Cold rows must read from a device: a tmpfs has nothing to evict to.
fstype=$(df --output=fstype "$work" | tail -n 1)
[ "$fstype" != tmpfs ] || die "$work is on tmpfs; set TMPDIR to a folder on disk"
if any_row owner userns && ! id -u "$user" >/dev/null 2>&1; then
  useradd -M -r -s /usr/sbin/nologin "$user"
  made_user=1
fi
if any_row owner userns; then
  as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups)
fi

cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done))
all=$(IFS=,; echo "${cpus[*]}")
masks=("${cpus[0]}" "${cpus[0]},${cpus[1]:-${cpus[0]}}" "$all")
labels=("1 CPU" "2 CPUs" "all ${#cpus[@]}")

now() { date +%s%N; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1e6 }'; }
mark() { awk -v r="$1" -v m="$2" 'BEGIN { print (r <= m) ? "ok" : "OVER" }'; }  # ratio, target
least() { awk -v r="$1" -v m="$2" 'BEGIN { print (r >= m) ? "ok" : "OVER" }'; }  # figure, floor
cold() { "$evict" "$1"; }
warm() { cat "$1" >/dev/null; }
# A group of this limit in MiB, in $cg.
memgroup() { cg_make memory "mem$1" max=$(($1 << 20)) || die "cannot make a memory group"; }
enter=("${cg_enter[@]}")  # group, command...
# The row's time, told when it ends: the whole bench should stay short.
row_start() { row_t0=$(now); }
row_end() { echo "($1: $(( ($(now) - row_t0) / 1000000000 )) s)"; }

# times[key], blocks[key], cpu[key]: one word per run.  want[file]: the
# tool's output.
declare -A times blocks cpu want kept served cached active
run() {  # key, file whose output to expect ("" for cat), command...
  local key=$1 f=$2 s t rc=0 out=/dev/null; shift 2
  [ -z "$f" ] || out=$work/out
  s=$(now)
  /usr/bin/time -o "$work/io" -f '%I %U %S' "$@" >"$out" || rc=$?
  t=$(( $(now) - s ))
  [ "$rc" = 0 ] || die "$key: exit status $rc: $*"
  if [ -n "$f" ] && [ "$(cat "$out")" != "${want[$f]}" ]; then
    die "$key: printed '$(cat "$out")', not '${want[$f]}': $*"
  fi
  times[$key]+=" $t"
  blocks[$key]+=" $(tail -n 1 "$work/io" | awk '{ print $1 }')"
  cpu[$key]+=" $(tail -n 1 "$work/io" | awk '{ printf "%.2f", $2 + $3 }')"
}
# Several commands at once: together_start, then together_run for each
# (started in the background), then together_wait KEY, which checks each
# and counts the time until the last is done and their reads added up.
together_start() { tg_n=0; tg_pids=(); tg_files=(); tg_cmds=(); tg_t0=$(now); }
together_run() {  # file whose output to expect ("" for cat), command...
  local f=$1 i=$tg_n out=/dev/null; shift
  [ -z "$f" ] || out=$work/out.$i
  tg_files[i]=$f tg_cmds[i]="$*"
  ( rc=0; /usr/bin/time -o "$work/io.$i" -f '%I %U %S' "$@" >"$out" || rc=$?; echo "$rc" >"$work/rc.$i" ) &
  tg_pids[i]=$!
  tg_n=$((i + 1))
}
together_wait() {  # key
  local key=$1 i t sum=0 spent=0 rc f
  for i in "${!tg_pids[@]}"; do wait "${tg_pids[i]}" || true; done
  t=$(( $(now) - tg_t0 ))
  for i in "${!tg_pids[@]}"; do
    rc=$(cat "$work/rc.$i"); f=${tg_files[i]}
    [ "$rc" = 0 ] || die "$key: exit status $rc: ${tg_cmds[i]}"
    if [ -n "$f" ] && [ "$(cat "$work/out.$i")" != "${want[$f]}" ]; then
      die "$key: printed '$(cat "$work/out.$i")', not '${want[$f]}': ${tg_cmds[i]}"
    fi
    sum=$((sum + $(tail -n 1 "$work/io.$i" | awk '{ print $1 }')))
    spent=$(tail -n 1 "$work/io.$i" | awk -v s="$spent" '{ printf "%.2f", s + $2 + $3 }')
  done
  times[$key]+=" $t"
  blocks[$key]+=" $sum"
  cpu[$key]+=" $spent"
}
med() { median <<<"${times[$1]}"; }
# The median of key's active list as its runs ended, in MiB.
activemib() { awk -v b="$(median <<<"${active[$1]}")" 'BEGIN { printf "%d", b / 1048576 }'; }
# The CPU time key spent over what key2 spent, medians ("-" where key2's is
# below /usr/bin/time's hundredth of a second).
cpux() {
  local a b
  a=$(median <<<"${cpu[$1]}") b=$(median <<<"${cpu[$2]}")
  awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'
}
# The load the machine is under as a table starts: other work that takes
# every CPU makes the time follow the CPU time spent.
load_line() { echo "# load $(cut -d ' ' -f 1-3 /proc/loadavg), runnable $(cut -d ' ' -f 4 /proc/loadavg | cut -d / -f 1), CPUs $(nproc --all)${busy:+, $busy busy loops (BUSY)}"; }
# What key read, over bytes (the file's size by default).
readx() { awk -v b="$(median <<<"${blocks[$1]}")" -v s="${2:-$bytes}" 'BEGIN { printf "%.2f", b * 512 / s }'; }
# The two sides of a ratio swap places every other run, so that neither
# always runs first after the other's eviction or warming; a longer list is
# turned round.
order() { if ((r % 2)); then printf '%s\n' "$@" | tac; else printf '%s\n' "$@"; fi; }

# Files: f (root's, 0644), fu (the same bytes, the other user's), fbig, e1..e8.
mkfile() {  # path, MiB
  head -c $(($2 << 20)) /dev/urandom >"$1"
  chmod 0644 "$1"
  warm "$1"
  want[$1]=$("$tool" "$1")
}
f=$files/f fu=$files/fu fbig=$files/fbig
mkfile "$f" "$size"
bytes=$(stat -c %s "$f")
if any_row owner userns; then
  cp "$f" "$fu"; chown "$user:" "$fu"; want[$fu]=${want[$f]}
fi
if want_row quota; then
  avail=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  if [ "$big" -gt 0 ] && [ "$avail" -lt $((big + size + 2048)) ]; then
    echo "(CPU quota at ${big} MiB left out: ${avail} MiB of memory available)"
    big=0
  fi
  [ "$big" = 0 ] || mkfile "$fbig" "$big"
fi
if any_row cache overlay; then
  mount -t overlay overlay -o "lowerdir=$files,upperdir=$work/upper,workdir=$work/ovlwork" "$merged" ||
    die "cannot mount an overlay"
  overlay=1
  want[$merged/f]=${want[$f]}
fi

row_memory() {
  echo "Memory cgroup ($memkind $memfile), cold ${size} MiB, medians of $runs runs"
  echo "targets: x cat <= 1.15, read x file <= 1.05"
  printf '%-7s %-16s %9s %7s %12s  %s\n' limit command ms "x cat" "read x file" "time, read"
  local limit i key c t x rd name flag
  for limit in 40 200; do
    memgroup "$limit"
    for ((r = 0; r < runs; r++)); do
      cold "$f"; run "mem$limit cat" "" "${enter[@]}" "$cg" cat "$f"
      for i in "${!masks[@]}"; do
        cold "$f"; run "mem$limit $i" "$f" "${enter[@]}" "$cg" taskset -c "${masks[i]}" "$tool" "$f"
      done
    done
    c=$(med "mem$limit cat")
    for key in cat "${!masks[@]}"; do
      t=$(med "mem$limit $key"); x=$(ratio "$t" "$c"); rd=$(readx "mem$limit $key")
      if [ "$key" = cat ]; then name=cat flag=
      else name="filecrc, ${labels[key]}" flag="$(mark "$x" 1.15) $(mark "$rd" 1.05)"; fi
      printf '%-7s %-16s %9s %7s %12s  %s\n' "${limit}MiB" "$name" "$(ms "$t")" "$x" "$rd" "$flag"
    done
    # Pages it holds are charged to it: evict them before removing it.
    cold "$f"; cg_remove "$cg"
  done
}

row_owner() {
  echo "Another owner's file, run as user $user, ${size} MiB, medians of $runs runs"
  echo "target: warm x own <= 1.05"
  printf '%-6s %-8s %9s %11s %7s  %s\n' cache cpus "own ms" "other's ms" "x own" target
  local prep i file o t x flag
  # Both files' pages as a reader brings them in: pages a write made stay in
  # the folios it made, which are read at another speed (the copy's written
  # pages against the file's read ones: 1.06 to 1.43 times at 1 and 2 CPUs).
  cold "$f"; cold "$fu"; warm "$f"; warm "$fu"
  for prep in warm cold; do
    for ((r = 0; r < runs; r++)); do
      for i in "${!masks[@]}"; do
        for file in $(order "$fu" "$f"); do
          $prep "$file"
          run "$prep $i $file" "$file" taskset -c "${masks[i]}" "${as_user[@]}" "$tool" "$file"
        done
      done
    done
    for i in "${!masks[@]}"; do
      o=$(med "$prep $i $fu"); t=$(med "$prep $i $f"); x=$(ratio "$t" "$o")
      flag=; [ "$prep" = cold ] || flag=$(mark "$x" 1.05)
      printf '%-6s %-8s %9s %11s %7s  %s\n' "$prep" "${labels[i]}" "$(ms "$o")" "$(ms "$t")" "$x" "$flag"
    done
  done
}

row_quota() {
  local what="v1 cpu.cfs_quota_us"; [ "$cpukind" = v1 ] || what="v2 cpu.max"
  echo "CPU quota ($what, period 100000), warm, medians of $runs runs"
  echo "target: x taskset <= 1.05"
  printf '%-8s %-7s %12s %14s %10s  %s\n' size quota "taskset ms" "all-mask ms" "x taskset" target
  local n file m s t x
  for n in 1 2; do
    cg_make cpu "cpu$n" quota=$((n * 100000)) period=100000 || die "cannot make a cpu group"
    for file in "$f" "$fbig"; do
      [ -e "$file" ] || continue
      for ((r = 0; r < runs; r++)); do
        for m in $(order "${masks[n - 1]}" "$all"); do
          warm "$file"; run "cpu$n $m $file" "$file" "${enter[@]}" "$cg" taskset -c "$m" "$tool" "$file"
        done
      done
      s=$(med "cpu$n ${masks[n - 1]} $file"); t=$(med "cpu$n $all $file"); x=$(ratio "$t" "$s")
      printf '%-8s %-7s %12s %14s %10s  %s\n' "$(( $(stat -c %s "$file") >> 20 ))MiB" "$n CPU" \
        "$(ms "$s")" "$(ms "$t")" "$x" "$(mark "$x" 1.05)"
    done
    cg_remove "$cg"
  done
}

row_noproc() {
  echo "No /proc (unshare -m; umount -l /proc, or not), cold ${size} MiB, medians of $runs runs"
  echo "target: x with <= 1.10"
  local gone='umount -l /proc && [ ! -e /proc/self ] && exec "$@"' script i how p t x
  unshare -m sh -c "$gone" sh true || die "cannot unmount /proc in a mount namespace"
  printf '%-8s %14s %17s %8s  %s\n' cpus "with /proc ms" "without /proc ms" "x with" target
  for ((r = 0; r < runs; r++)); do
    for i in "${!masks[@]}"; do
      for how in $(order proc noproc); do
        script='exec "$@"'; [ "$how" = proc ] || script=$gone
        cold "$f"; run "$how $i" "$f" taskset -c "${masks[i]}" unshare -m sh -c "$script" sh "$tool" "$f"
      done
    done
  done
  for i in "${!masks[@]}"; do
    p=$(med "proc $i"); t=$(med "noproc $i"); x=$(ratio "$t" "$p")
    printf '%-8s %14s %17s %8s  %s\n' "${labels[i]}" "$(ms "$p")" "$(ms "$t")" "$x" "$(mark "$x" 1.10)"
  done
}

# The cache patterns, as maps of the file's pages ('1' cached) and as the
# reads and evictions that make them.
page=$(getconf PAGESIZE)
pages=$(( (bytes + page - 1) / page ))
# Holes of 2 MiB at 2 MiB boundaries: the largest folio the page cache
# holds on x86_64 is that, and one only partly in a hole stays.
chunk=$((16 << 20)) hole=$((2 << 20))
pattern_map() {  # pattern: the map on standard output
  awk -v p="$1" -v n="$pages" -v ps="$page" -v c="$chunk" -v h="$hole" -v s="$bytes" 'BEGIN {
    for (i = 0; i < n; i++) {
      o = i * ps
      if (p == "even") v = int(o / c) % 2 == 0
      else if (p == "half") v = o >= int(s / 2 / ps) * ps
      else { v = 1; for (k = 0; k < 8; k++) { a = int((k + 0.5) * s / 8 / h) * h; if (o >= a && o < a + h) v = 0 } }
      printf "%d", v
    }
  }'
}
cache_pattern() {  # pattern, file
  local p=$1 file=$2 c k a n=$(( (bytes + chunk - 1) / chunk ))
  "$evict" "$file"
  case $p in
    even)
      for ((c = 0; c < n; c += 2)); do
        dd if="$file" of=/dev/null bs=64k skip=$((c * chunk / 65536)) count=$((chunk / 65536)) status=none
      done
      # What read-ahead brought in past each chunk.
      for ((c = 1; c < n; c += 2)); do "$evict" "$file" $((c * chunk)) "$chunk"; done ;;
    half)
      dd if="$file" of=/dev/null bs=64k skip=$((bytes / 2 / page * page / 65536)) status=none
      "$evict" "$file" 0 $((bytes / 2 / page * page)) ;;
    holes)
      warm "$file"
      for ((k = 0; k < 8; k++)); do
        a=$(awk -v k="$k" -v s="$bytes" -v h="$hole" 'BEGIN { printf "%d", int((k + 0.5) * s / 8 / h) * h }')
        "$evict" "$file" "$a" "$hole"
      done ;;
  esac
}
row_cache() {
  echo "Page cache kept: cached in a pattern outside the groups, then one run in the group; ${size} MiB, medians of $runs runs"
  echo "target: kept >= 95 % (what cat keeps beside it)"
  printf '%-7s %-7s %-8s %8s %10s %9s %9s %7s  %s\n' limit pattern path "cached" "tool kept" "cat kept" "tool ms" "x cat" target
  local limit p via who path key try c t d
  for p in even half holes; do pattern_map "$p" >"$work/map.$p"; done
  for limit in 40 200; do
    memgroup "$limit"
    for ((r = 0; r < runs; r++)); do
      for p in even half holes; do
        for via in own overlay; do
          path=$f; [ "$via" = own ] || path=$merged/f
          for who in $(order tool cat); do
            key="cache $limit $p $via $who"
            for try in 1 2 3; do
              cache_pattern "$p" "$f"
              "$resident" -o "$work/before" "$f" >/dev/null
              d=$(cmp -l "$work/before" "$work/map.$p" | wc -l || true)
              [ "$d" != 0 ] || break
            done
            # A large folio across a pattern's edge is dropped whole or not
            # at all: a few pages off is the kernel's doing, and "kept"
            # counts against the pages really cached.
            [ "$d" = 0 ] || echo "deploy_bench: $key, run $((r + 1)): $d pages off the pattern" >&2
            [ $((d * 100)) -le "$pages" ] || die "$key: $d pages off the pattern ($pages in the file)"
            cached[$key]+=" $("$resident" "$f" | awk '{ print $1 }')"
            if [ "$who" = tool ]; then run "$key" "$path" "${enter[@]}" "$cg" "$tool" "$path"
            else run "$key" "" "${enter[@]}" "$cg" cat "$path"; fi
            kept[$key]+=" $("$resident" -k "$work/before" "$f" | awk '{ printf "%.1f", 100 * $1 / $2 }')"
          done
        done
      done
    done
    for p in even half holes; do
      for via in own overlay; do
        key="cache $limit $p $via"
        c=$(med "$key cat"); t=$(med "$key tool")
        printf '%-7s %-7s %-8s %7sM %9s%% %8s%% %9s %7s  %s\n' "${limit}MiB" "$p" "$via" \
          "$(awk -v n="$(median <<<"${cached[$key tool]}${cached[$key cat]}")" -v p="$page" 'BEGIN { printf "%.0f", n * p / 1048576 }')" \
          "$(median <<<"${kept[$key tool]}")" "$(median <<<"${kept[$key cat]}")" "$(ms "$t")" "$(ratio "$t" "$c")" \
          "$(least "$(median <<<"${kept[$key tool]}")" 95)"
      done
    done
    cold "$f"; cg_remove "$cg"
  done
}

row_second() {
  echo "A second reader: the cold ${size} MiB read at once in a 40 MiB group and by cat outside any group, medians of $runs runs"
  echo "target: read x file (both readers' %I) <= 1.15"
  printf '%-18s %-12s %9s %9s %12s  %s\n' "in the group" outside ms "x cats" "read x file" target
  local who first c t
  memgroup 40
  for ((r = 0; r < runs; r++)); do
    for who in $(order tool cat); do
      cold "$f"
      together_start
      for first in $(order in out); do
        if [ "$first" = out ]; then together_run "" cat "$f"
        elif [ "$who" = tool ]; then together_run "$f" "${enter[@]}" "$cg" "$tool" "$f"
        else together_run "" "${enter[@]}" "$cg" cat "$f"; fi
      done
      together_wait "second $who"
    done
  done
  c=$(med "second cat"); t=$(med "second tool")
  printf '%-18s %-12s %9s %9s %12s  %s\n' cat cat "$(ms "$c")" 1.00 "$(readx "second cat")" ""
  printf '%-18s %-12s %9s %9s %12s  %s\n' filecrc cat "$(ms "$t")" "$(ratio "$t" "$c")" "$(readx "second tool")" \
    "$(mark "$(readx "second tool")" 1.15)"
  cold "$f"; cg_remove "$cg"
}

row_overlay() {
  echo "Through an overlay mount (lowerdir the file's folder), ${size} MiB, no group, medians of $runs runs"
  echo "targets: cold x cat <= 1.10 and read x file <= 1.01; warm x own path <= 1.10"
  printf '%-6s %-24s %9s %7s %12s  %s\n' cache command ms ratio "read x file" "time, read"
  local who c t x
  for ((r = 0; r < runs; r++)); do
    for who in $(order tool cat); do
      cold "$f"
      if [ "$who" = tool ]; then run "ovl cold tool" "$merged/f" "$tool" "$merged/f"
      else run "ovl cold cat" "" cat "$merged/f"; fi
    done
    for who in $(order own merged); do
      warm "$f"
      if [ "$who" = own ]; then run "ovl warm own" "$f" "$tool" "$f"
      else run "ovl warm merged" "$merged/f" "$tool" "$merged/f"; fi
    done
  done
  # The same file as its user wrote it, in 4 KiB writes: its pages are
  # then 4 KiB each, where a reader brings them in as large folios, and each
  # question through the overlay (mincore) looks at eight times as many.
  dd if="$f" of="$files/w" bs=4k status=none
  want[$files/w]=${want[$f]} want[$merged/w]=${want[$f]}
  for ((r = 0; r < runs; r++)); do
    for who in $(order own merged); do
      if [ "$who" = own ]; then run "ovl written own" "$files/w" "$tool" "$files/w"
      else run "ovl written merged" "$merged/w" "$tool" "$merged/w"; fi
    done
  done
  rm -f "$files/w"
  c=$(med "ovl cold cat"); t=$(med "ovl cold tool"); x=$(ratio "$t" "$c")
  printf '%-6s %-24s %9s %7s %12s  %s\n' cold "cat, overlay" "$(ms "$c")" 1.00 "$(readx "ovl cold cat")" ""
  printf '%-6s %-24s %9s %7s %12s  %s\n' cold "filecrc, overlay" "$(ms "$t")" "$x" "$(readx "ovl cold tool")" \
    "$(mark "$x" 1.10) $(mark "$(readx "ovl cold tool")" 1.01)"
  c=$(med "ovl warm own"); t=$(med "ovl warm merged"); x=$(ratio "$t" "$c")
  printf '%-6s %-24s %9s %7s %12s  %s\n' warm "filecrc, own path" "$(ms "$c")" 1.00 "" ""
  printf '%-6s %-24s %9s %7s %12s  %s\n' warm "filecrc, overlay" "$(ms "$t")" "$x" "" "$(mark "$x" 1.10)"
  c=$(med "ovl written own"); t=$(med "ovl written merged"); x=$(ratio "$t" "$c")
  printf '%-6s %-24s %9s %7s %12s  %s\n' writ "filecrc, own path" "$(ms "$c")" 1.00 "" ""
  printf '%-6s %-24s %9s %7s %12s  %s\n' writ "filecrc, overlay" "$(ms "$t")" "$x" "" "$(mark "$x" 1.10)"
}

row_eight() {
  local mib=256 n=8 i limit who c t x rc rt
  for ((i = 1; i <= n; i++)); do mkfile "$files/e$i" "$mib"; done
  local total=$((n * mib << 20))
  echo "Eight at once: $n cold files of $mib MiB, $n readers in one group, medians of $runs runs"
  echo "targets: 400 MiB: time x cats <= 1.10, read x files <= 1.10; 100 MiB: no worse than the cats (x cats <= 1.00)"
  load_line
  printf '%-7s %-12s %9s %7s %12s %12s %11s %7s  %s\n' limit command ms "x cats" "read x files" "x cats' read" "cpu x cats" active "time, read"
  for limit in 400 100; do
    memgroup "$limit"
    for ((r = 0; r < runs; r++)); do
      for who in $(order tool cat); do
        for ((i = 1; i <= n; i++)); do cold "$files/e$i"; done
        together_start
        for ((i = 1; i <= n; i++)); do
          if [ "$who" = tool ]; then together_run "$files/e$i" "${enter[@]}" "$cg" "$tool" "$files/e$i"
          else together_run "" "${enter[@]}" "$cg" cat "$files/e$i"; fi
        done
        together_wait "eight $limit $who"
        active["eight $limit $who"]+=" $(cg_active_file "$cg")"
      done
    done
    c=$(med "eight $limit cat"); t=$(med "eight $limit tool"); x=$(ratio "$t" "$c")
    rc=$(readx "eight $limit cat" "$total"); rt=$(readx "eight $limit tool" "$total")
    printf '%-7s %-12s %9s %7s %12s %12s %11s %7s  %s\n' "${limit}MiB" "$n x cat" "$(ms "$c")" 1.00 "$rc" 1.00 1.00 \
      "$(activemib "eight $limit cat")" ""
    if [ "$limit" = 400 ]; then flag="$(mark "$x" 1.10) $(mark "$rt" 1.10)"
    else flag="$(mark "$x" 1.00) $(mark "$(ratio "$rt" "$rc")" 1.00)"; fi
    printf '%-7s %-12s %9s %7s %12s %12s %11s %7s  %s\n' "${limit}MiB" "$n x filecrc" "$(ms "$t")" "$x" "$rt" \
      "$(ratio "$rt" "$rc")" "$(cpux "eight $limit tool" "eight $limit cat")" "$(activemib "eight $limit tool")" "$flag"
    for ((i = 1; i <= n; i++)); do cold "$files/e$i"; done
    cg_remove "$cg"
  done
  for ((i = 1; i <= n; i++)); do rm -f "$files/e$i"; done
}

row_userns() {
  echo "User namespace (unshare -Ur), cachestat refused (ENOSYS), 40 MiB group, cold ${size} MiB of a user the namespace does not map, medians of $runs runs"
  echo "targets: x cat <= 1.15, read x file <= 1.05"
  local who c t x rd owner
  owner=$(unshare -Ur stat -c %u "$fu")
  [ "$owner" = "$(cat /proc/sys/kernel/overflowuid)" ] || die "userns: the file's owner is $owner in the namespace, not unmapped"
  load_line
  printf '%-28s %9s %7s %12s %10s  %s\n' command ms "x cat" "read x file" "cpu x cat" "time, read"
  memgroup 40
  for ((r = 0; r < runs; r++)); do
    for who in $(order tool cat); do
      cold "$fu"
      if [ "$who" = tool ]; then
        run "userns tool" "$fu" "${enter[@]}" "$cg" "$nosys" cachestat -- unshare -Ur "$tool" "$fu"
      else
        run "userns cat" "" "${enter[@]}" "$cg" "$nosys" cachestat -- unshare -Ur cat "$fu"
      fi
    done
  done
  c=$(med "userns cat"); t=$(med "userns tool"); x=$(ratio "$t" "$c"); rd=$(readx "userns tool")
  printf '%-28s %9s %7s %12s %10s  %s\n' "cat" "$(ms "$c")" 1.00 "$(readx "userns cat")" 1.00 ""
  printf '%-28s %9s %7s %12s %10s  %s\n' "filecrc" "$(ms "$t")" "$x" "$rd" "$(cpux "userns tool" "userns cat")" \
    "$(mark "$x" 1.15) $(mark "$rd" 1.05)"
  cold "$fu"; cg_remove "$cg"
}

row_ra1m() {
  local mib=256 kind who c t x key a b rd off
  head -c $((mib << 20)) /dev/urandom >"$work/src/r"
  want[$work/mnt/r]=$("$tool" "$work/src/r")
  echo "A device that reads ahead 1 MiB (bench/diskmodel, read_ahead_kb 1024), cold $mib MiB, 40 MiB group, medians of $runs runs"
  echo "targets: x cat <= 1.05, read x file (bytes the model served) 1.00"
  fuse_connections
  printf '%-5s %-10s %9s %7s %12s %4s  %s\n' model command ms "x cat" "read x file" off "time, read"
  memgroup 40
  for kind in hdd net; do
    fuse_mount "$model" "$work/src" "$work/mnt" --model="$kind" || exit 1
    echo "# diskmodel --model=$kind: read_ahead_kb $(fuse_read_ahead 1024), max_background $(fuse_background)"
    for ((r = 0; r < runs; r++)); do
      for who in $(order tool cat); do
        key="ra $kind $who"
        "$evict" "$work/mnt/r"
        a=$(awk '$1 == "bytes" { print $2 }' "$work/mnt/.stats")
        if [ "$who" = tool ]; then run "$key" "$work/mnt/r" "${enter[@]}" "$cg" "$tool" "$work/mnt/r"
        else run "$key" "" "${enter[@]}" "$cg" cat "$work/mnt/r"; fi
        b=$(awk '$1 == "bytes" { print $2 }' "$work/mnt/.stats")
        served[$key]+=" $((b - a))"
      done
    done
    for who in cat tool; do
      key="ra $kind $who"
      c=$(med "ra $kind cat"); t=$(med "$key"); x=$(ratio "$t" "$c")
      rd=$(awk -v b="$(median <<<"${served[$key]}")" -v s="$((mib << 20))" 'BEGIN { printf "%.2f", b / s }')
      off=$(tr ' ' '\n' <<<"${served[$key]}" | grep . | grep -cvx "$((mib << 20))" || true)
      flag=; [ "$who" = cat ] || flag="$(mark "$x" 1.05) $(mark "$rd" 1.00)"
      [ "$who" = cat ] || [ "$off" = 0 ] || flag="$flag (off)"
      printf '%-5s %-10s %9s %7s %12s %4s  %s\n' "$kind" "$([ "$who" = cat ] && echo cat || echo filecrc)" \
        "$(ms "$t")" "$x" "$rd" "$off" "$flag"
    done
    fuse_unmount
  done
  cg_remove "$cg"
}

row_filter() {
  local calls=(cachestat preadv2 sendfile readahead mincore fadvise64 sched_getaffinity)
  local variants=(plain) where v call e key p t x rd flag
  for call in "${calls[@]}"; do variants+=("$call:EPERM" "$call:ENOSYS"); done
  echo "Syscall filters (bench/nosys), cold ${size} MiB, medians of $runs runs"
  echo "targets: x unfiltered <= 1.15, read x file <= 1.05"
  printf '%-6s %-18s %-6s %9s %13s %12s  %s\n' group refused errno ms "x unfiltered" "read x file" "time, read"
  for where in 40MiB none; do
    local pre=()
    if [ "$where" != none ]; then memgroup 40; pre=("${enter[@]}" "$cg"); fi
    for ((r = 0; r < runs; r++)); do
      for v in $(order "${variants[@]}"); do
        key="filter $where $v"
        cold "$f"
        if [ "$v" = plain ]; then run "$key" "$f" "${pre[@]}" "$tool" "$f"
        else run "$key" "$f" "${pre[@]}" "$nosys" -e "${v#*:}" "${v%%:*}" -- "$tool" "$f"; fi
      done
    done
    p=$(med "filter $where plain")
    for v in "${variants[@]}"; do
      key="filter $where $v"
      t=$(med "$key"); x=$(ratio "$t" "$p"); rd=$(readx "$key")
      if [ "$v" = plain ]; then call=- e=-; else call=${v%%:*} e=${v#*:}; fi
      flag="$(mark "$x" 1.15) $(mark "$rd" 1.05)"; [ "$v" != plain ] || flag="-- $(mark "$rd" 1.05)"
      printf '%-6s %-18s %-6s %9s %13s %12s  %s\n' "$where" "$call" "$e" "$(ms "$t")" "$x" "$rd" "$flag"
    done
    if [ "$where" != none ]; then cold "$f"; cg_remove "$cg"; fi
  done
}

busy=${BUSY:-0}
[[ $busy =~ ^[0-9]+$ ]] || die "BUSY=$busy: not a number of busy loops"
for ((b = 0; b < busy; b++)); do
  setsid sh -c 'while :; do :; done' &
  busy_pids+=($!)
done
[ "$busy" != 0 ] || busy=

first=1
for w in $all_rows; do
  want_row "$w" || continue
  [ -n "$first" ] || echo
  first=
  row_start
  "row_$w"
  row_end "$w"
done
