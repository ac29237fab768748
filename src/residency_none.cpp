// residency_none.cpp - residency.h where the system cannot be asked what
// the page cache holds (Windows): every answer is unknown.
#include "residency.h"
#include "hooks.h"

#include <cerrno>

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

std::int64_t resident_bytes(int, std::int64_t, std::int64_t)
{
    return residency_unknown;
}

std::int64_t read_ahead_bytes(int)
{
    return -1;
}

int resident_probe(int, std::int64_t)
{
    return static_cast<int>(residency_unknown);
}

std::int64_t resident_bytes_by(residency_way, int, std::int64_t, std::int64_t)
{
    errno = ENOSYS;
    return residency_unknown;
}

void residency_use(residency_way) {}

void residency_hold(int) {}

void residency_release() {}

