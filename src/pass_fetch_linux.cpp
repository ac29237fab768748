// pass_fetch_linux.cpp - the choice of a front on Linux: one that asks the
// kernel to read ahead (pass_fetch_asks.cpp) where the device reads ahead
// less than 1 MiB, else one that reads in file order itself
// (pass_fetch_streams.cpp); and what the kernel is asked for both.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <fcntl.h>
#include <sys/mman.h>

extern const fetch_ops fetch_asks;
extern const fetch_ops fetch_streams;

namespace {

// What Linux reads ahead where a device shows no window of its own.
constexpr std::int64_t default_piece = 128 * 1024;
// From this read-ahead window on, the front reads the file itself, in file
// order, rather than asking for it.  A spinning disk or a flash drive with
// the usual 128 KiB window keeps the requests, which put many reads in
// flight at once and leave the front free.
constexpr std::int64_t stream_from = 1024 * 1024;

}  // namespace

// Both kinds copy nothing: requests, and a reader that sends to /dev/null
// (but for the fallback where there is none to send to).
fetch_offer fetch_offered()
{
    return front_cheap;
}

const fetch_ops *fetch_ops_of(fetch_kind kind)
{
    return kind == front_asks ? &fetch_asks : kind == front_streams ? &fetch_streams : nullptr;
}

fetch_kind fetch_kind_for(std::int64_t window)
{
    return window >= 0 && window < stream_from ? front_asks : front_streams;
}

std::int64_t fetch_piece_for(std::int64_t window)
{
    return window > 0 ? window : default_piece;
}

void fetch_narrow_reader(int fd)
{
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
}

bool fetch_drop(int fd, std::int64_t from, std::int64_t to)
{
    return posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED) == 0;
}

bool fetch_cool(int fd, std::int64_t from, std::int64_t to)
{
    // MADV_COLD moves only the pages a mapping maps, so they are mapped
    // first, all of them; and it left a large folio whose pages lay across
    // two page tables where it was (through an overlay, whose mappings are
    // not aligned: 244 of 256 MiB stayed active).  So the mapping starts on
    // a boundary of the largest folio, inside a reservation longer by one.
    const auto length = static_cast<std::size_t>(to - from);
    const std::size_t align = 2 << 20;
    const std::size_t span = length + align;
    void *space = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED)
        return false;
    const auto start = (reinterpret_cast<std::uintptr_t>(space) + align - 1) / align * align;
    void *map = mmap(reinterpret_cast<void *>(start), length, PROT_READ, MAP_SHARED | MAP_FIXED, fd,
                     static_cast<off_t>(from));
    const bool cooled = map != MAP_FAILED && madvise(map, length, MADV_POPULATE_READ) == 0 &&
                        madvise(map, length, MADV_COLD) == 0;
    munmap(space, span);
    return cooled;
}
