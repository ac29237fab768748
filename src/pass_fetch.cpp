// pass_fetch.cpp - the front of the fetched copies: the parts of the file
// that are not in the page cache asked for in file order, ahead of the
// threads that copy them.
//
// Linux: POSIX_FADV_WILLNEED starts the reads and returns; the kernel reads
// at most the device's read-ahead window for one request and drops the
// rest, so the front asks in pieces of that window.  A piece in memory
// already needs no request (a file in the page cache costs one query a
// piece); one partly in memory is asked for whole, and the kernel reads only
// what is missing.  Where the device's read-ahead window is deep (1 MiB or
// more), the front instead reads what is missing itself, in file order,
// which brings the kernel's own read-ahead into play (see stream_from).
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

#include <fcntl.h>

#include <cstdlib>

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

void front_begin(fetch_front *front, int fd)
{
    front->fd = fd;
    front->own = -1;
    front->sink = -1;
    front->allocated = nullptr;
    front->skip_to = 0;
    front->skip = 0;
    front->fast = 0;
    front->piece = fd >= 0 ? fetch_piece(fd) : 0;
    front->read_to = 0;
    front->probing = false;
}

}  // namespace

#ifdef _WIN32

#include <io.h>
#include <windows.h>

namespace {

// Large enough that one read's time says something (a spinning disk needs
// 3 ms and more for a MiB), small enough to be cheap in memory.
constexpr std::int64_t piece_bytes = 1 << 20;
// Faster than this, a read came from memory: the fastest spinning disks
// stream about 0.3 bytes a nanosecond; the cache under load still gave 5.
constexpr std::int64_t fast_bytes_per_ns = 1;
// What the front may skip at most between two reads: what the copies may
// read out of order where the cached part of a file ends.
constexpr std::int64_t skip_most = 16 * piece_bytes;

}  // namespace

bool fetch_exists()
{
    return true;
}

bool fetch_start(fetch_front *front, int fd, bool, const char *)
{
    front_begin(front, fd);
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE own = handle == INVALID_HANDLE_VALUE
                     ? INVALID_HANDLE_VALUE
                     : ReOpenFile(handle, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_FLAG_SEQUENTIAL_SCAN);
    if (own == INVALID_HANDLE_VALUE)
        return false;
    front->own = _open_osfhandle(reinterpret_cast<intptr_t>(own), _O_RDONLY | _O_BINARY);
    if (front->own < 0) {
        CloseHandle(own);
        return false;
    }
    front->fd = front->own;
    front->allocated = std::malloc(static_cast<std::size_t>(piece_bytes));
    if (!front->allocated) {
        fetch_stop(front);
        return false;
    }
    return true;
}

void fetch_stop(fetch_front *front)
{
    if (front->own >= 0)
        _close(front->own);
    std::free(front->allocated);
    front_begin(front, -1);
}

std::int64_t fetch_piece(int)
{
    return piece_bytes;
}

void fetch_drop(fetch_front *, std::int64_t, std::int64_t) {}

bool fetch_reads()
{
    return true;
}

bool fetch_cheap()
{
    return false;
}

std::int64_t fetch_ask(fetch_front *front, std::int64_t from, std::int64_t to)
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

#else

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// What Linux reads ahead where a device shows no window of its own.
constexpr std::int64_t default_piece = 128 * 1024;
// From this read-ahead window on, the front reads the file itself, in file
// order, rather than asking for it.  The kernel answers a request a page at
// a time, and a reader with its own read-ahead in large folios: on this
// machine's disk (8 MiB window) a cold 256 MiB took 212 ms behind requests
// and 80 ms behind a reader, on 15 CPUs (cat: 76 ms).  A spinning disk or a
// flash drive with the usual 128 KiB window keeps the requests, which put
// many reads in flight at once and leave the front free.
constexpr std::int64_t stream_from = 1024 * 1024;
// The reader's scratch buffer, where it cannot send to /dev/null: what it
// reads is thrown away.
constexpr std::size_t scratch_bytes = 64 * 1024;

// The reader's bytes [at, to) of own: sent to sink (/dev/null) where it
// can, which reads them through the page cache with the same read-ahead as
// read() but copies nothing, else read into the scratch buffer.  Returns
// where it stopped: to, or before it at an error or the file's end, which
// are the copies' to meet and report.  Cold 256 MiB on this machine's disk,
// one reader alone: 54-62 ms sent, 65-70 ms read in 64 KiB, cat 67-71.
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

bool fetch_exists()
{
#ifdef POSIX_FADV_WILLNEED
    return true;
#else
    return false;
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

bool fetch_start(fetch_front *front, int fd, bool tight, const char *path)
{
    front_begin(front, fd);
    residency_hold(fd);
    // A file whose pages the kernel hides: probes, where reads that must
    // not wait work here.
    front->probing = resident_bytes(fd, 0, 1) == residency_unknown && resident_probe(fd, 0) >= 0;
    if (front->piece < stream_from) {
        // Requests of what a reader in order has the kernel read at once,
        // twice the window: as many as cat makes, not twice as many.  The
        // kernel lets one request fill the descriptor's read-ahead window
        // (or the device's largest request, if more), which
        // POSIX_FADV_SEQUENTIAL doubles; the copies' reads on the same
        // descriptor come behind the front and rarely read ahead at all.
        if (posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) == 0)
            front->piece *= 2;
        return true;
    }
    // A file description of its own, so that the copies' reads at other
    // offsets do not disturb the kernel's view of one reader in order; where
    // there is none to be had, requests.
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    front->own = open(name, O_RDONLY | O_CLOEXEC);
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
        return true;
    }
    // Twice the device's read-ahead, where memory allows.
    if (!tight)
        (void)posix_fadvise(front->own, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

void fetch_stop(fetch_front *front)
{
    if (front->own >= 0)
        close(front->own);
    if (front->sink >= 0)
        close(front->sink);
    std::free(front->allocated);
    front_begin(front, -1);
    residency_release();
}

std::int64_t fetch_piece(int fd)
{
    const std::int64_t window = read_ahead_bytes(fd);
    return window > 0 ? window : default_piece;
}

bool fetch_reads()
{
    return false;
}

void fetch_drop(fetch_front *front, std::int64_t from, std::int64_t to)
{
#ifdef POSIX_FADV_DONTNEED
    (void)posix_fadvise(front->fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
#else
    (void)front, (void)from, (void)to;
#endif
}

bool fetch_cheap()
{
    return fetch_exists();
}

std::int64_t fetch_ask(fetch_front *front, std::int64_t from, std::int64_t to)
{
    if (front->own >= 0) {
        // A reader that starts past the file's start, where the part before
        // is in memory, reads the page before first: arriving there in order
        // it gets the kernel's full read-ahead at once, where a first read
        // at an offset gets a small one that grows over several reads (the
        // second half of 256 MiB, the first half cached: 41-61 ms, and 32 ms
        // after that one page; cat 31 ms).
        const auto lead = static_cast<std::int64_t>(page_size());
        if (from != front->read_to && from >= lead)
            (void)reader_take(front, from - lead, from);
        (void)reader_take(front, from, to);
        front->read_to = to;
        return to;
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

#endif
