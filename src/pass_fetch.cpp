// pass_fetch.cpp - the front of the fetched copies, what every kind shares:
// starting and stopping one through its table of operations, and whether a
// piece needs the device, asked of the page cache or probed.  Each kind is
// a file of its own (pass_fetch_asks.cpp, pass_fetch_streams.cpp,
// pass_fetch_reads.cpp); each system's choice among them another
// (pass_fetch_linux.cpp, pass_fetch_windows.cpp).
#include "pass.h"
#include "hooks.h"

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

namespace {

// A front of the kind ops over fd, nothing open.
void fetch_begin(fetch_front *front, int fd, const fetch_ops *ops, const char *path)
{
    *front = {};
    front->ops = ops;
    front->fd = fd;
    front->own = -1;
    front->sink = -1;
    front->pipe_in = front->pipe_out = -1;
    front->window = -1;
    front->path = path;
}

}  // namespace

namespace {

bool start_kind(fetch_front *front, const pass_job &job, std::int64_t room, fetch_kind kind,
                std::int64_t window)
{
    const fetch_ops *ops = fetch_ops_of(kind);
    fetch_begin(front, job.fd, ops, job.path);
    if (!ops)
        return false;
    front->window = window;
    front->piece = fetch_piece_for(window);
    residency_hold(job.fd);
    // A file whose pages the kernel hides: probes, where reads that must
    // not wait work here.
    front->probing = resident_bytes(job.fd, 0, 1) == residency_unknown && resident_probe(job.fd, 0) >= 0;
    if (ops->start(front, job, room))
        return true;
    residency_release();
    fetch_begin(front, job.fd, ops, job.path);
    return false;
}

}  // namespace

bool fetch_start_as(fetch_front *front, const pass_job &job, std::int64_t room, fetch_kind kind)
{
    return start_kind(front, job, room, kind, read_ahead_bytes(job.fd));
}

bool fetch_start(fetch_front *front, const pass_job &job, std::int64_t room)
{
    const std::int64_t window = read_ahead_bytes(job.fd);
    const fetch_kind kind = fetch_kind_for(window);
    // A reader of its own that cannot be had (no descriptor of its own, no
    // sink, no buffer): requests, where the system has them.
    return start_kind(front, job, room, kind, window) ||
           (kind == front_streams && start_kind(front, job, room, front_asks, window));
}

std::int64_t fetch_ask(fetch_front *front, std::int64_t from, std::int64_t to)
{
    return front->ops->ask(front, from, to);
}

bool fetch_narrow(fetch_front *front)
{
    return front->ops->narrow(front);
}

void fetch_stop(fetch_front *front)
{
    if (!front->ops)
        return;
    front->ops->stop(front);
    residency_release();
    fetch_begin(front, -1, nullptr, nullptr);
}
