// pass_fetch.cpp - the front of the fetched copies, what every system's
// front shares: whether a piece needs the device, asked of the page cache
// or probed.  Each system's front is a file of its own behind the fetch_
// calls of pass.h: pass_fetch_linux.cpp (requests, or a reader in order),
// pass_fetch_windows.cpp (a reader that skips while the file comes from
// memory).
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include "platform.h"
#include "residency.h"

bool fetch_needed(int fd, std::int64_t from, std::int64_t to)
{
    return resident_bytes(fd, from, to - from) != to - from;
}

bool fetch_probably_cached(int fd, std::int64_t length)
{
    constexpr int probes = 8;
    const auto page = static_cast<std::int64_t>(page_size());
    // Where the kernel hides the file's pages, a read that must not wait
    // tells, in file order.
    const bool hidden = resident_bytes(fd, 0, 1) == residency_unknown;
    if (length < page)
        return hidden ? resident_probe(fd, 0) == 1 : !fetch_needed(fd, 0, length);
    for (int i = 0; i < probes; ++i) {
        const std::int64_t at = (length - page) / (probes - 1) * i / page * page;
        if (hidden ? resident_probe(fd, at) != 1 : fetch_needed(fd, at, at + page))
            return false;
    }
    return true;
}

bool fetch_probe_needed(fetch_front *front, std::int64_t from, std::int64_t to)
{
    // The first and the last page, and one a MiB between, at most eight: the
    // page cache fills and empties in runs of pages, not page by page, and
    // a wrong "in memory" costs only a read out of order.
    const auto page = static_cast<std::int64_t>(page_size());
    std::int64_t probes = (to - from) >> 20;
    probes = probes < 2 ? 2 : probes > 8 ? 8 : probes;
    const std::int64_t last = (to - 1) / page * page;
    for (std::int64_t i = 0; i < probes; ++i) {
        const std::int64_t at = from + (last - from) / (probes - 1) * i / page * page;
        if (resident_probe(front->own >= 0 ? front->own : front->fd, at) != 1)
            return true;
    }
    return false;
}

void fetch_begin(fetch_front *front, int fd, fetch_kind kind)
{
    front->kind = kind;
    front->fd = fd;
    front->own = -1;
    front->sink = -1;
    front->allocated = nullptr;
    front->skip_to = 0;
    front->skip = 0;
    front->fast = 0;
    front->piece = fd >= 0 ? fetch_piece(fd) : 0;
    front->read_to = 0;
    front->settled = 0;
    front->beyond = 0;
    front->probing = false;
    front->advice_refused = false;
    front->doubled = false;
}
