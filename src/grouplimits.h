// grouplimits.h - the limits of this process's control groups, as a
// container, a service manager or a batch system sets them: how much more
// memory, the page cache included, the process may take before the system
// reclaims from it, and how many CPUs' worth of time it may have.  The
// checksum pass keeps what it reads ahead well inside that room, so that
// nothing it has read is reclaimed before it is used and read again, and
// starts no more threads than the time allows.
#ifndef FILECRC_GROUPLIMITS_H
#define FILECRC_GROUPLIMITS_H

#include <cstdint>

// What memory_room gives where no limit is set or none can be learnt.
constexpr std::int64_t memory_unlimited = -1;

// Bytes left below the tightest memory limit of this process's control
// groups and of every group above them (cgroup v2: memory.max and
// memory.high less memory.current; v1: memory.limit_in_bytes less
// memory.usage_in_bytes), 0 where one is already reached, or
// memory_unlimited.  The groups are found through /proc/self/cgroup and
// /proc/self/mountinfo; where /proc cannot be read, in the places a
// container mounts its own group (/sys/fs/cgroup).
std::int64_t memory_room();


// What cpu_quota gives where no quota is set or none can be learnt.
constexpr int cpu_quota_none = -1;
// How many CPUs' worth of time the tightest CPU quota of this process's
// control groups and of every group above them allows, rounded up (cgroup
// v2: cpu.max; v1: cpu.cfs_quota_us over cpu.cfs_period_us), at least 1;
// or cpu_quota_none.  Threads past that many only take turns.
int cpu_quota();

#endif
