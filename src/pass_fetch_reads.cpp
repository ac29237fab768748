// pass_fetch_reads.cpp - the front that reads (Windows).
//
// Windows can neither be asked to read ahead nor be asked what is cached.
// Its front reads each piece itself, in file order, on a handle of its own
// marked for sequential reading, so that the device sees one stream and the
// copies behind find the bytes in the cache.  On a file in the cache that
// would be a whole extra copy on one thread; so it times its reads, and
// while two in a row come faster than a spinning disk streams, it skips
// ahead, ever further up to a bound, reading only a piece now and then to
// see whether the file is still in memory.  One slow read sets it back to
// reading every piece.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <io.h>
#include <windows.h>

#include <cstdlib>

#include "platform.h"

namespace {

// Large enough that one read's time says something, small enough to be
// cheap in memory (doc/design.md, "Windows").
constexpr std::int64_t piece_bytes = 1 << 20;
// Faster than this, a read came from memory: faster than any spinning disk
// streams, slower than the cache under load (doc/design.md, "Windows").
constexpr std::int64_t fast_bytes_per_ns = 1;
// What the front may skip at most between two reads: what the copies may
// read out of order where the cached part of a file ends.
constexpr std::int64_t skip_most = 16 * piece_bytes;

// A monotonic clock, in nanoseconds from some fixed moment.
std::int64_t clock_ns()
{
    LARGE_INTEGER now, rate;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&rate);
    const std::int64_t f = rate.QuadPart > 0 ? rate.QuadPart : 1;
    return now.QuadPart / f * 1000000000 + now.QuadPart % f * 1000000000 / f;
}

void reads_stop(fetch_front *front)
{
    if (front->own >= 0)
        _close(front->own);
    std::free(front->allocated);
    front->own = -1;
    front->allocated = nullptr;
}

bool reads_start(fetch_front *front, const pass_job &job, std::int64_t)
{
    front->own = descriptor_reopen(job.fd, true);
    if (front->own < 0)
        return false;
    front->fd = front->own;
    front->allocated = std::malloc(static_cast<std::size_t>(piece_bytes));
    if (!front->allocated) {
        reads_stop(front);
        return false;
    }
    return true;
}

std::int64_t reads_ask(fetch_front *front, std::int64_t from, std::int64_t to)
{
    if (to <= front->skip_to)
        return front->skip_to;
    if (from < front->skip_to)
        from = front->skip_to;
    auto *scratch = static_cast<unsigned char *>(front->allocated);
    const std::int64_t began = clock_ns();
    for (std::int64_t at = from; at < to;) {
        std::int64_t n = to - at;
        if (n > piece_bytes)
            n = piece_bytes;
        const std::int64_t got = read_at(front->fd, scratch, static_cast<std::size_t>(n), at);
        // A failure or the end is the copies' to find and report.
        if (got <= 0)
            return to;
        at += got;
    }
    const std::int64_t took = clock_ns() - began;
    if (took * fast_bytes_per_ns < to - from) {
        if (++front->fast >= 2) {
            front->skip = front->skip ? 2 * front->skip : piece_bytes;
            if (front->skip > skip_most)
                front->skip = skip_most;
            front->skip_to = to + front->skip;
            return front->skip_to;
        }
    } else {
        front->fast = 0;
        front->skip = 0;
    }
    return to;
}

bool reads_narrow(fetch_front *)
{
    return false;
}

}  // namespace

extern const fetch_ops fetch_reads = {
    front_reads, "reads", {true, false, true}, reads_start, reads_ask, reads_narrow, reads_stop};
