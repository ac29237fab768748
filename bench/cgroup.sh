# shellcheck shell=bash
# bench/cgroup.sh - sourced by the benches: control groups made alike on
# cgroup v1 and v2, in whichever hierarchy has the controller.
#
#   cg_make CONTROLLER NAME SETTING...
#       makes a group for CONTROLLER (memory or cpu) and sets $cg to its
#       folder; the group is removed by cg_cleanup.  Settings:
#         memory  max=BYTES            v1 memory.limit_in_bytes, v2 memory.max
#         cpu     quota=US period=US   v1 cpu.cfs_quota_us and
#                                      cpu.cfs_period_us, v2 cpu.max
#   cg_where CONTROLLER
#       prints "v1 FOLDER" or "v2 FOLDER": the hierarchy and the group new
#       groups go under, or fails if no hierarchy has the controller.  On v2
#       it may write +CONTROLLER to that group's cgroup.subtree_control.
#   cg_active_file FOLDER
#       prints the bytes of the group's page cache on the kernel's active
#       list (memory.stat's active_file, on v1 and v2 alike): pages read
#       twice, which reclaim takes only after the inactive ones.
#   cg_remove FOLDER, cg_cleanup
#   "${cg_enter[@]}" FOLDER CMD...   runs CMD in the group
#
# On v1 a new group is a child of this process's own group in the
# controller's hierarchy.  On v2 it is a child of the nearest group, from
# this process's own upwards, that has the controller and can hand it to
# its children: a group with processes in it cannot (the root can), so
# under a service manager the group is usually a sibling of this one.  The
# hierarchy's mounts and this process's groups are read from
# $CG_MOUNTS (/proc/self/mounts) and $CG_SELF (/proc/self/cgroup).
cg_made=()
cg_enter=(sh -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh)

cg_where() {  # controller
  local c=$1 mounts=${CG_MOUNTS:-/proc/self/mounts} self=${CG_SELF:-/proc/self/cgroup} mnt path g
  mnt=$(awk -v c="$c" '$3 == "cgroup" { n = split($4, o, ","); for (i = 1; i <= n; i++) if (o[i] == c) { print $2; exit } }' "$mounts")
  if [ -n "$mnt" ]; then
    path=$(awk -F: -v c="$c" '$1 != 0 { n = split($2, o, ","); for (i = 1; i <= n; i++) if (o[i] == c) { print $3; exit } }' "$self")
    [ -d "$mnt$path" ] || return 1
    echo "v1 ${mnt%/}$path"
    return 0
  fi
  mnt=$(awk '$3 == "cgroup2" { print $2; exit }' "$mounts")
  path=$(sed -n 's/^0:://p' "$self")
  [ -n "$mnt" ] && [ -n "$path" ] || return 1
  g=${mnt%/}${path%/}
  while :; do
    if [ -f "$g/cgroup.controllers" ] && grep -qw "$c" "$g/cgroup.controllers"; then
      if grep -qw "$c" "$g/cgroup.subtree_control" 2>/dev/null ||
         { echo "+$c" >"$g/cgroup.subtree_control"; } 2>/dev/null; then
        echo "v2 $g"
        return 0
      fi
    fi
    [ "$g" != "${mnt%/}" ] && [ -n "$g" ] || return 1
    g=${g%/*}
    [ -n "$g" ] || g=/
  done
}

cg_make() {  # controller, name, settings...
  local c=$1 name=$2 where kind kv quota=max period=100000
  shift 2
  where=$(cg_where "$c") || { echo "no cgroup hierarchy (v1 or v2) has the $c controller" >&2; return 1; }
  kind=${where%% *}
  cg=${where#* }/filecrc-bench.$$.$name
  mkdir "$cg" || return 1
  cg_made+=("$cg")
  for kv in "$@"; do
    case $c.$kind.${kv%%=*} in
      memory.v1.max) echo "${kv#*=}" >"$cg/memory.limit_in_bytes" ;;
      memory.v2.max) echo "${kv#*=}" >"$cg/memory.max" ;;
      cpu.*.quota) quota=${kv#*=} ;;
      cpu.*.period) period=${kv#*=} ;;
      *) echo "cg_make: $c: no setting ${kv%%=*}" >&2; return 1 ;;
    esac || return 1
  done
  if [ "$c" = cpu ]; then
    if [ "$kind" = v1 ]; then
      echo "$period" >"$cg/cpu.cfs_period_us" || return 1
      [ "$quota" = max ] && quota=-1
      echo "$quota" >"$cg/cpu.cfs_quota_us" || return 1
    else
      echo "$quota $period" >"$cg/cpu.max" || return 1
    fi
  fi
}

cg_active_file() {  # folder
  awk '$1 == "active_file" { print $2; found = 1; exit } END { if (!found) print 0 }' "$1/memory.stat"
}

cg_remove() {  # folder
  local i
  [ ! -d "$1" ] || rmdir "$1" || return 1
  for i in "${!cg_made[@]}"; do [ "${cg_made[i]}" != "$1" ] || unset 'cg_made[i]'; done
}

cg_cleanup() {
  local g
  for g in "${cg_made[@]}"; do [ ! -d "$g" ] || rmdir "$g" || true; done
  cg_made=()
}
