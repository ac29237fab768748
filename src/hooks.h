// hooks.h - ways into the modules that the tool itself does not take, for
// the tests: each way of asking the page cache on its own, the group limits
// read below a tree of the test's making, and a front of a chosen kind.
#ifndef FILECRC_HOOKS_H
#define FILECRC_HOOKS_H

#include <cstdint>

#include "pass.h"

// Each way of asking the page cache (residency.h) on its own, so that
// tests can run the fallback on a kernel that has the newer call.  They return residency_unknown and set
// errno where the way fails: ENOSYS for cachestat where the kernel (or this
// build's architecture) lacks it.  resident_bytes picks one way on its
// first call and keeps it.
enum class residency_way { cachestat, mincore };
std::int64_t resident_bytes_by(residency_way way, int fd, std::int64_t offset, std::int64_t length);
// From now on resident_bytes asks this way first, as on
// a kernel that has no cachestat (mincore), or anew (cachestat).
void residency_use(residency_way way);

// memory_room and cpu_quota (grouplimits.h) with every path read below
// root: a tree laid out as the system lays it out ("" is the system itself).
std::int64_t memory_room_under(const char *root);
int cpu_quota_under(const char *root);

// fetch_start (pass.h) with the kind chosen by the caller; false where this
// system has no such kind or it cannot be had for the file.
bool fetch_start_as(fetch_front *front, const pass_job &job, std::int64_t room, fetch_kind kind);

#endif
