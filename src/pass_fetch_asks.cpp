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

#include "platform.h"

namespace {

// The requests the front keeps in flight at most: enough to cover a
// network share's latency at its full rate, few enough that two readers on
// one disk behind FUSE's twelve background requests keep their next
// requests where the disk's elevator sees them, so that it serves one file
// in order, as it does for two cats (doc/design.md, "Requests in flight").
constexpr std::int64_t requests_out = 8;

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
    front->settled = requests_out * front->piece;
    front->beyond = front->piece;
    return true;
}

std::int64_t asks_ask(fetch_front *front, std::int64_t from, std::int64_t to)
{
    // At most requests_out pieces in flight: the piece that many back must
    // have arrived (a read of one byte of it waits for it) before the next
    // is asked for.
    const std::int64_t back = from - requests_out * front->piece;
    if (back >= 0) {
        char byte;
        (void)read_full_at(front->fd, &byte, 1, back);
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
