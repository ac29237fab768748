// grouplimits_none.cpp - memory_room and cpu_quota where the system has no
// control groups: no limit is known.
#include "grouplimits.h"
#include "hooks.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

std::int64_t memory_room()
{
    return memory_unlimited;
}

std::int64_t memory_room_under(const char *)
{
    return memory_unlimited;
}

int cpu_quota()
{
    return cpu_quota_none;
}

int cpu_quota_under(const char *)
{
    return cpu_quota_none;
}
