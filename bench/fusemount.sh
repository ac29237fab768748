# shellcheck shell=bash
# bench/fusemount.sh - sourced by the benches that read through
# bench/diskmodel: mounting it, its read-ahead window and unmounting.
#
#   fuse_mount DISKMODEL SOURCE MOUNTPOINT OPTION...
#       caches SOURCE's files (the model serves from their pages), starts
#       the model in the background on them ($fuse_pid; its messages in
#       MOUNTPOINT.err) and waits for its .stats; fails, telling why, if it
#       does not mount.
#   fuse_read_ahead KIB    sets the mount's read-ahead window (its bdi's
#                          read_ahead_kb) unless it is that already, and
#                          prints "WAS" or "WAS, set to NOW"
#   fuse_bdi               prints the mount's bdi folder
#   fuse_background        prints FUSE's max_background for the mount, or ?
#   fuse_queue N           sets FUSE's max_background and congestion_threshold
#                          for the mount to N (the kernel then keeps up to N
#                          read-ahead requests at the model) and prints
#                          "max_background M, congestion_threshold C" as
#                          they are after; fails, telling why, if it cannot
#   fuse_unmount           unmounts and waits for the model, if mounted (a
#                          mount still busy, say under a loop device, is
#                          ended by stopping the model)
#   fuse_connections       mounts /sys/fs/fuse/connections for this run if
#                          it is not (fuse_cleanup unmounts it again)
#   fuse_cleanup           both, for an exit trap
fuse_pid=
fuse_mnt=
fuse_ctl=

fuse_mount() {  # model, source, mount point, options...
  local model=$1 src=$2 mnt=$3 _
  shift 3
  cat "$src"/* >/dev/null
  "$model" "$@" "$src" "$mnt" -f 2>"$mnt.err" &
  fuse_pid=$! fuse_mnt=$mnt
  for _ in $(seq 200); do
    [ -e "$mnt/.stats" ] && return 0
    kill -0 "$fuse_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$mnt.err" >&2
  echo "${0##*/}: the model did not mount (it needs root and /dev/fuse)" >&2
  return 1
}

fuse_bdi() { echo "/sys/class/bdi/$(mountpoint -d "$fuse_mnt")"; }

fuse_read_ahead() {  # KiB
  local f ra
  f=$(fuse_bdi)/read_ahead_kb
  ra=$(cat "$f")
  if [ "$ra" != "$1" ]; then
    echo "$1" >"$f"
    ra="$ra, set to $(cat "$f")"
  fi
  echo "$ra"
}

fuse_conn() { local dev; dev=$(mountpoint -d "$fuse_mnt"); echo "/sys/fs/fuse/connections/${dev#*:}"; }

fuse_background() {
  local f
  f=$(fuse_conn)/max_background
  if [ -r "$f" ]; then cat "$f"; else echo "?"; fi
}

fuse_queue() {  # requests
  local c
  c=$(fuse_conn)
  # The threshold may not pass the limit: raise the limit first, lower it last.
  if ! { echo "$1" >"$c/max_background" && echo "$1" >"$c/congestion_threshold" &&
         echo "$1" >"$c/max_background"; } 2>/dev/null; then
    echo "${0##*/}: cannot set FUSE's queue to $1 in $c (fusectl not mounted, or not root)" >&2
    return 1
  fi
  echo "max_background $(cat "$c/max_background"), congestion_threshold $(cat "$c/congestion_threshold")"
}

fuse_unmount() {
  [ -n "$fuse_pid" ] || return 0
  fusermount3 -u "$fuse_mnt" 2>/dev/null || umount "$fuse_mnt" 2>/dev/null ||
    kill -TERM "$fuse_pid" 2>/dev/null || true
  wait "$fuse_pid" 2>/dev/null || true
  fuse_pid=
}

fuse_connections() {
  if ! mountpoint -q /sys/fs/fuse/connections 2>/dev/null; then
    mount -t fusectl fusectl /sys/fs/fuse/connections 2>/dev/null && fuse_ctl=1 || true
  fi
}

fuse_cleanup() {
  fuse_unmount
  [ -z "$fuse_ctl" ] || umount /sys/fs/fuse/connections 2>/dev/null || true
  fuse_ctl=
}
