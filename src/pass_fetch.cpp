// pass_fetch.cpp - the front of the fetched copies: the parts of the file
// that are not in the page cache asked for in file order, ahead of the
// threads that copy them.
//
// POSIX_FADV_WILLNEED starts the reads and returns; the kernel reads at
// most the device's read-ahead window for one request and drops the rest,
// so the front asks in pieces of that window.  A piece in memory already
// needs no request (a file in the page cache costs one query a piece); one
// partly in memory is asked for whole, and the kernel reads only what is
// missing.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <fcntl.h>

#include "residency.h"

namespace {

// What Linux reads ahead where a device shows no window of its own.
constexpr std::int64_t default_piece = 128 * 1024;

}  // namespace

std::int64_t fetch_piece(int fd)
{
    const std::int64_t window = read_ahead_bytes(fd);
    return window > 0 ? window : default_piece;
}

bool fetch_needed(int fd, std::int64_t from, std::int64_t to)
{
    return resident_bytes(fd, from, to - from) != to - from;
}

void fetch_ask(int fd, std::int64_t from, std::int64_t to)
{
#ifdef POSIX_FADV_WILLNEED
    (void)posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
#else
    (void)fd;
    (void)from;
    (void)to;
#endif
}

std::int64_t fetch_span(int fd, std::int64_t from, std::int64_t to, std::int64_t piece)
{
    std::int64_t asked = 0;
    for (std::int64_t at = from; at < to;) {
        // Pieces end on multiples of their size, so that requests for the
        // neighbouring spans never share a page.
        std::int64_t end = (at / piece + 1) * piece;
        if (end > to)
            end = to;
        if (fetch_needed(fd, at, end)) {
            fetch_ask(fd, at, end);
            asked += end - at;
        }
        at = end;
    }
    return asked;
}
