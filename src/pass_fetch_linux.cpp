// pass_fetch_linux.cpp - the front of the fetched copies on Linux.
//
// POSIX_FADV_WILLNEED starts the reads and returns (front_asks).  The kernel
// reads for one request at most the descriptor's read-ahead window (or the
// device's largest request, where that is more) and drops the rest; the
// front asks in pieces of twice the device's window on a descriptor set
// for sequential reading, which doubles its window: the requests cat
// makes.  A piece in memory already needs no request (a file in the page
// cache costs one query a piece); one partly in memory is asked for whole,
// and the kernel reads only what is missing.  Where the device's
// read-ahead window is deep (1 MiB or more), the front instead reads what
// is missing itself, in file order (front_streams), which brings the
// kernel's own read-ahead into play (see stream_from).
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <fcntl.h>

#include <cstdlib>

#include "platform.h"
#include "residency.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// What Linux reads ahead where a device shows no window of its own.
constexpr std::int64_t default_piece = 128 * 1024;
// From this read-ahead window on, the front reads the file itself, in file
// order, rather than asking for it.  The kernel answers a request a page at
// a time, and a reader with its own read-ahead in large folios, which on a
// device that reads far ahead takes a fraction of the time (doc/design.md,
// "The kinds of front").  A spinning disk or a flash drive with the usual
// 128 KiB window keeps the requests, which put many reads in flight at once
// and leave the front free.
constexpr std::int64_t stream_from = 1024 * 1024;
// The requests the front keeps in flight at most: enough to cover a
// network share's latency at its full rate, few enough that two readers on
// one disk behind FUSE's twelve background requests keep their next
// requests where the disk's elevator sees them, so that it serves one file
// in order, as it does for two cats (doc/design.md, "Requests in flight").
constexpr std::int64_t requests_out = 8;
// The reader's scratch buffer, where it cannot send to /dev/null: what it
// reads is thrown away.
constexpr std::size_t scratch_bytes = 64 * 1024;

// The reader's bytes [at, to) of own: sent to sink (/dev/null) where it
// can, which reads them through the page cache with the same read-ahead as
// read() but copies nothing, else read into the scratch buffer.  Returns
// where it stopped: to, or before it at an error or the file's end, which
// are the copies' to meet and report.  Sent, the reader is at the next
// read-ahead mark sooner than read (doc/design.md).
std::int64_t reader_take(fetch_front *front, std::int64_t at, std::int64_t to)
{
    while (at < to) {
        if (front->sink >= 0) {
            off_t offset = static_cast<off_t>(at);
            const ssize_t n = sendfile(front->sink, front->own, &offset, static_cast<std::size_t>(to - at));
            if (n > 0) {
                at += n;
                continue;
            }
            if (n == 0)
                return at;
            if (errno == EINTR)
                continue;
            if (errno != EINVAL && errno != ENOSYS)
                return at;
            // This file cannot be sent: read it, from here on.
            close(front->sink);
            front->sink = -1;
            front->allocated = std::malloc(scratch_bytes);
        }
        if (!front->allocated)
            return at;
        auto *scratch = static_cast<unsigned char *>(front->allocated);
        const std::int64_t want = to - at < static_cast<std::int64_t>(scratch_bytes)
                                      ? to - at
                                      : static_cast<std::int64_t>(scratch_bytes);
        const std::int64_t n = read_at(front->own, scratch, static_cast<std::size_t>(want), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return at;
        at += n;
    }
    return at;
}

}  // namespace

// Both kinds copy nothing: requests, and a reader that sends to /dev/null
// (but for the fallback where there is none to send to).
fetch_offer fetch_offered()
{
#ifdef POSIX_FADV_WILLNEED
    return front_cheap;
#else
    return front_none;
#endif
}

namespace {

// fd's file opened again by its name, where the name still names it; -1
// otherwise.  Without blocking: the name may now be a FIFO's.
int open_again(int fd, const char *path)
{
    struct stat was, is;
    if (!path || fstat(fd, &was) != 0)
        return -1;
    const int again = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (again >= 0 && (fstat(again, &is) != 0 || is.st_dev != was.st_dev || is.st_ino != was.st_ino)) {
        close(again);
        return -1;
    }
    return again;
}

}  // namespace

bool fetch_start(fetch_front *front, int fd, std::int64_t room, const char *path)
{
    fetch_begin(front, fd, front_asks);
    residency_hold(fd);
    // A file whose pages the kernel hides: probes, where reads that must
    // not wait work here.
    front->probing = resident_bytes(fd, 0, 1) == residency_unknown && resident_probe(fd, 0) >= 0;
    // Where the file system shows no read-ahead window of its own, nothing
    // is known of the device: a reader in order gets whatever the kernel
    // reads ahead for it, as cat does.
    const bool window_known = read_ahead_bytes(fd) >= 0;
    if (window_known && front->piece < stream_from) {
        // Requests of what a reader in order has the kernel read at once,
        // twice the window: as many as cat makes, not twice as many.  The
        // kernel lets one request fill the descriptor's read-ahead window
        // (or the device's largest request, if more), which
        // POSIX_FADV_SEQUENTIAL doubles; the copies' reads on the same
        // descriptor come behind the front and rarely read ahead at all.
        // Refused, the requests would be too.
        const int advised = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (advised != 0)
            front->advice_refused = true;
        else
            front->piece *= 2;
        front->settled = requests_out * front->piece;
        front->beyond = front->piece;
        return !front->advice_refused;
    }
    if (!window_known)
        front->piece = stream_from;
    // A file description of its own, so that the copies' reads at other
    // offsets do not disturb the kernel's view of one reader in order; where
    // there is none to be had, requests.
    front->own = descriptor_reopen(fd, true);
    // No /proc (a container or a sandbox without it): by its name.
    if (front->own < 0)
        front->own = open_again(fd, path);
    if (front->own >= 0) {
        // Only the null device itself: a file of that name would be
        // written with the file's bytes.
        front->sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        struct stat st;
        if (front->sink >= 0 && (fstat(front->sink, &st) != 0 || !S_ISCHR(st.st_mode))) {
            close(front->sink);
            front->sink = -1;
        }
        if (front->sink < 0)
            front->allocated = std::malloc(scratch_bytes);
    }
    if (front->sink < 0 && !front->allocated) {
        // Requests, then, with the mapping kept.
        if (front->own >= 0)
            close(front->own);
        front->own = -1;
        front->advice_refused = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) != 0;
        front->settled = requests_out * front->piece;
        front->beyond = front->piece;
        return !front->advice_refused;
    }
    front->kind = front_streams;
    // Twice the device's read-ahead, as cat has it, where two such windows
    // in flight fit well inside the memory the process may still hold;
    // else the kernel's window as it is.  The kernel reads up to two
    // windows past the reader.
    const std::int64_t window = window_known ? front->piece : default_piece;
    const bool fits = room < 0 || 4 * window <= room / 2;
    front->advice_refused =
        posix_fadvise(front->own, 0, 0, fits ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL) != 0;
    front->doubled = fits && !front->advice_refused;
    front->beyond = front->piece + 2 * (front->doubled ? 2 * window : window);
    return true;
}

bool fetch_narrow(fetch_front *front)
{
    if (front->kind != front_streams || !front->doubled)
        return false;
    front->doubled = posix_fadvise(front->own, 0, 0, POSIX_FADV_NORMAL) != 0;
    return !front->doubled;
}

void fetch_narrow_reader(int fd)
{
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
}

void fetch_stop(fetch_front *front)
{
    if (front->own >= 0)
        close(front->own);
    if (front->sink >= 0)
        close(front->sink);
    std::free(front->allocated);
    fetch_begin(front, -1, front_asks);
    residency_release();
}

std::int64_t fetch_piece(int fd)
{
    const std::int64_t window = read_ahead_bytes(fd);
    return window > 0 ? window : default_piece;
}

bool fetch_drop(int fd, std::int64_t from, std::int64_t to)
{
    return posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED) == 0;
}

std::int64_t fetch_ask(fetch_front *front, std::int64_t from, std::int64_t to)
{
    if (front->kind == front_streams) {
        // A reader that starts past the file's start, where the part before
        // is in memory, reads the page before first: arriving there in order
        // it gets the kernel's full read-ahead at once, where a first read
        // at an offset gets a small one that grows over several reads.
        const auto lead = static_cast<std::int64_t>(page_size());
        if (from != front->read_to && from >= lead)
            (void)reader_take(front, from - lead, from);
        (void)reader_take(front, from, to);
        front->read_to = to;
        return to;
    }
    // At most requests_out pieces in flight: the piece that many back must
    // have arrived (a read of one byte of it waits for it) before the next
    // is asked for.
    const std::int64_t back = from - requests_out * front->piece;
    if (back >= 0) {
        char byte;
        while (read_at(front->fd, &byte, 1, back) < 0 && errno == EINTR) {
        }
    }
#ifdef POSIX_FADV_WILLNEED
    (void)posix_fadvise(front->fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                        POSIX_FADV_WILLNEED);
#else
    (void)front;
    (void)from;
#endif
    return to;
}
