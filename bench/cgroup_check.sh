#!/usr/bin/env bash
# Checks bench/cgroup.sh on fixture trees of cgroup v1, v2 and both (this
# machine has one kind only; the next may have the other).  No root needed.
#   bench/cgroup_check.sh
set -u
. "$(dirname "$0")/cgroup.sh"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0
# A fixture's group holds plain files, which a real group's do not count as.
rmdir() { rm -f "$1"/*; command rmdir "$1"; }
check() {  # what, got, want
  if [ "$2" != "$3" ]; then echo "FAIL $1: '$2', not '$3'"; fails=$((fails + 1)); fi
}
# case name, mounts, cgroup lines, folders with their controllers as
# DIR:CONTROLLERS:SUBTREE
fixture() {
  rm -rf "${t:?}"/*
  printf '%b' "$1" >"$t/mounts"; printf '%b' "$2" >"$t/self"
  local d
  shift 2
  for d in "$@"; do
    IFS=: read -r dir ctl sub <<<"$d"
    mkdir -p "$t$dir"
    [ "$ctl" = - ] || { echo "$ctl" >"$t$dir/cgroup.controllers"; echo "$sub" >"$t$dir/cgroup.subtree_control"; }
  done
  CG_MOUNTS=$t/mounts CG_SELF=$t/self
  export CG_MOUNTS CG_SELF
}

# v1, memory and cpu in hierarchies of their own or shared.
fixture "cgroup $t/cg/memory cgroup rw,relatime,memory 0 0\ncgroup $t/cg/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n" \
  "5:cpu,cpuacct:/svc\n4:memory:/a/b\n0::/\n" "/cg/memory/a/b:-" "/cg/cpu,cpuacct/svc:-"
check "v1 memory where" "$(cg_where memory)" "v1 $t/cg/memory/a/b"
cg_make memory m40 max=41943040
check "v1 memory group" "$cg" "$t/cg/memory/a/b/filecrc-bench.$$.m40"
check "v1 memory limit" "$(cat "$cg/memory.limit_in_bytes")" 41943040
cg_make cpu c1 quota=100000 period=100000
check "v1 cpu group" "$cg" "$t/cg/cpu,cpuacct/svc/filecrc-bench.$$.c1"
check "v1 cpu quota" "$(cat "$cg/cpu.cfs_quota_us") $(cat "$cg/cpu.cfs_period_us")" "100000 100000"
check "v1 no cpu.max" "$(echo $(ls "$cg"))" "cpu.cfs_period_us cpu.cfs_quota_us"
cg_cleanup
check "v1 removed" "$(ls "$t/cg/memory/a/b")" ""

# v2: the own group has the controllers and no children's yet: it hands
# them down.
fixture "cgroup2 $t/cg cgroup2 rw,nsdelegate 0 0\n" "0::/user.slice/s.scope\n" \
  "/cg:cpu memory io:cpu memory" "/cg/user.slice:cpu memory:cpu memory" "/cg/user.slice/s.scope:cpu memory:"
check "v2 where" "$(cg_where memory)" "v2 $t/cg/user.slice/s.scope"
check "v2 handed down" "$(cat "$t/cg/user.slice/s.scope/cgroup.subtree_control")" "+memory"
cg_make memory m200 max=209715200
check "v2 memory.max" "$(cat "$cg/memory.max")" 209715200
check "v2 no v1 file" "$(ls "$cg")" "memory.max"
cg_make cpu c2 quota=200000 period=100000
check "v2 cpu.max" "$(cat "$cg/cpu.max")" "200000 100000"
cg_cleanup

# v2: the own group lacks the controller (its parent did not hand it
# down, having processes of its own): the nearest that has it.
fixture "cgroup2 $t/cg cgroup2 rw 0 0\n" "0::/a/b/c\n" \
  "/cg:cpu memory:memory" "/cg/a:memory:memory" "/cg/a/b:memory:" "/cg/a/b/c::"
chmod 0444 "$t/cg/a/b/cgroup.subtree_control"
if [ "$(id -u)" != 0 ]; then  # root writes a read-only file anyway
  check "v2 up past a group that cannot hand down" "$(cg_where memory)" "v2 $t/cg/a"
fi
chmod 0644 "$t/cg/a/b/cgroup.subtree_control"
check "v2 up" "$(cg_where memory)" "v2 $t/cg/a/b"
check "v2 none has cpu but the root" "$(cg_where cpu)" "v2 $t/cg"

# Both mounted (hybrid): the hierarchy that has the controller.
fixture "cgroup2 $t/cg/unified cgroup2 rw 0 0\ncgroup $t/cg/memory cgroup rw,memory 0 0\n" \
  "4:memory:/x\n0::/\n" "/cg/unified:hugetlb:" "/cg/memory/x:-"
check "hybrid memory" "$(cg_where memory)" "v1 $t/cg/memory/x"
cg_where cpu >/dev/null 2>&1
check "hybrid, no cpu anywhere" "$?" 1
cg_make cpu c 2>"$t/err"
check "no controller: status" "$?" 1
check "no controller: message" "$(cat "$t/err")" "no cgroup hierarchy (v1 or v2) has the cpu controller"

# The active list: v1 has the group's own line and the hierarchy's
# (total_), v2 its own only; inactive_file is not it.
mkdir -p "$t/st"
printf 'inactive_file 4096\nactive_file 8192\ntotal_inactive_file 4096\ntotal_active_file 12288\n' >"$t/st/memory.stat"
check "v1 active list" "$(cg_active_file "$t/st")" 8192
printf 'anon 0\nfile 12288\ninactive_file 12288\nactive_file 0\n' >"$t/st/memory.stat"
check "v2 active list" "$(cg_active_file "$t/st")" 0
printf 'cache 0\n' >"$t/st/memory.stat"
check "no active list" "$(cg_active_file "$t/st")" 0

[ "$fails" = 0 ] && echo "cgroup.sh: all checks passed"
exit $((fails > 0))
