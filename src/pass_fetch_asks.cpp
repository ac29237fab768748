// pass_fetch_asks.cpp - the front that asks (Linux): POSIX_FADV_WILLNEED
// starts the reads and returns, and the front goes on at once.  The kernel
// reads for one request at most the descriptor's read-ahead window (or the
// device's largest request, where that is more) and drops the rest; the
// front asks in pieces of twice the device's window on a descriptor set for
// sequential reading, which doubles its window: the requests cat makes.  A
// piece in memory already needs no request (a file in the page cache costs
// one query a piece); one partly in memory is asked for whole, and the
// kernel reads only what is missing.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <fcntl.h>

#include <ctime>

#include "platform.h"

namespace {

// The requests the front keeps in flight: at first enough to cover a
// network share's latency at its full rate, few enough that two readers on
// one disk behind FUSE's twelve background requests keep their next
// requests where the disk's elevator sees them (doc/design.md, "Requests
// in flight"); then more while the rate at which they arrive rises with
// the depth (a deep, slow queue), fewer where fewer keep the rate.
constexpr int depth_first = 8;
constexpr int depth_least = 2;
constexpr int depth_most = 64;
// Requests that waited, in a row, whose arrivals make one measure of the
// rate; windows to wait after a depth tried bought nothing, twice as many
// after each such try in a row (a trial that costs a window's rate, made
// ever more rarely where the depth is right).
constexpr int window_requests = 16;
constexpr int hold_windows = 8;
constexpr int hold_most = 128;
// Pieces asked for at once, at most: runs long enough that a disk serving
// two readers in arrival order goes from one file to the other a quarter
// as often as between single requests, short enough that a deep queue is
// kept full.
constexpr std::int64_t run_most = 4;

std::int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool asks_start(fetch_front *front, const pass_job &job, std::int64_t)
{
    // Requests of what a reader in order has the kernel read at once, twice
    // the window: as many as cat makes, not twice as many.  The kernel lets
    // one request fill the descriptor's read-ahead window, which the
    // descriptor's POSIX_FADV_SEQUENTIAL (calcrc's) doubles; the copies'
    // reads on the same descriptor come behind the front and rarely read
    // ahead at all.  Where the kernel refused that advice it refuses the
    // requests too.
    if (!job.sequential) {
        front->advice_refused = true;
        return false;
    }
    front->piece *= 2;
    front->doubled = true;
    front->depth = front->base = depth_first;
    front->backoff = hold_windows;
    front->up_next = true;
    front->settled = 2 * front->depth * front->piece;
    front->beyond = front->piece;
    return true;
}

// The depth tried from base, more or less, within the bounds.
int depth_from(int base, bool up)
{
    const int next = up ? base + (base / 2 > 0 ? base / 2 : 1) : base - (base / 4 > 0 ? base / 4 : 1);
    return next < depth_least ? depth_least : next > depth_most ? depth_most : next;
}

// A window measured at the depth it had, rate bytes a ms.  A depth tried
// is kept where more bought a tenth more, or where less kept all but 3 per
// cent, and then more is tried again at once; else the front goes back to
// the depth it had and waits a while.  More and less are tried in turn.
}  // namespace

void fetch_depth_measured(fetch_front *front, std::int64_t rate)
{
    if (front->trying) {
        front->trying = false;
        const bool kept = front->going_up ? rate * 100 >= front->base_rate * 110
                                          : rate * 100 >= front->base_rate * 97;
        if (!kept) {
            front->depth = front->base;
            front->hold = front->backoff;
            front->backoff = front->backoff * 2 < hold_most ? front->backoff * 2 : hold_most;
            return;
        }
        front->base = front->depth;
        front->base_rate = rate;
        if (!front->going_up)
            return;
        front->hold = 0;
        front->backoff = hold_windows;
    } else {
        front->base = front->depth;
        front->base_rate = rate;
        if (front->hold > 0) {
            --front->hold;
            return;
        }
        front->going_up = front->up_next;
        front->up_next = !front->up_next;
    }
    front->depth = depth_from(front->base, front->going_up);
    front->trying = front->depth != front->base;
}

namespace {

std::int64_t asks_ask(fetch_front *front, std::int64_t from, std::int64_t to)
{
    // A piece passed (it was in memory): the arrivals measured so far say
    // nothing of the next ones.
    if (from != front->read_to)
        front->measured = 0;
    front->read_to = to;
    // At most depth pieces in flight: the piece that many back must have
    // arrived (a read of one byte of it waits for it) before the next is
    // asked for.  They are asked in runs of half the depth, each run once
    // the last piece of the run that many back has arrived, so that where
    // a device serves readers in the order their requests come (a disk
    // behind a plain queue), another reader's requests fall between runs,
    // not between every two pieces.
    const std::int64_t run = front->depth / 2 < run_most ? (front->depth / 2 > 1 ? front->depth / 2 : 1) : run_most;
    const std::int64_t k = from / front->piece;
    const std::int64_t back = (k / run * run + run - 1 - front->depth) * front->piece;
    if (back >= 0) {
        char byte;
        (void)read_full_at(front->fd, &byte, 1, back);
        const std::int64_t now = now_ns();
        if (front->measured++ == 0) {
            front->began = now;
        } else if (front->measured > window_requests) {
            const std::int64_t took = now - front->began > 0 ? now - front->began : 1;
            fetch_depth_measured(front, window_requests * front->piece * 1000000 / took);
            front->measured = 0;
            // What it asked for has arrived this far behind it, the depth
            // it had before too (half as many again at most).
            front->settled = 2 * front->depth * front->piece;
        }
    }
    (void)posix_fadvise(front->fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
    return to;
}

// The requests' size is the piece's, which the copies count on.
bool asks_narrow(fetch_front *)
{
    return false;
}

void asks_stop(fetch_front *) {}

}  // namespace

extern const fetch_ops fetch_asks = {
    front_asks, "asks", {false, false, false}, asks_start, asks_ask, asks_narrow, asks_stop};
