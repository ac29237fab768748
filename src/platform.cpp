// platform.cpp - see platform.h.
#include "platform.h"

#include <cerrno>
#include <cstdint>

// Sets, tests and counts bits in a CPU set, aligns a pointer to a page, and fills a buffer by
// repeated read_at calls. It keeps no state between calls.
[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

void cpu_add(cpu_list *cpus, int cpu)
{
    // Numbers outside 0 to cpu_limit - 1 are dropped, which keeps the index inside words.
    if (cpu >= 0 && cpu < cpu_limit)
        cpus->words[cpu / 64] |= std::uint64_t{1} << (cpu % 64);
}

bool cpu_in(const cpu_list &cpus, int cpu)
{
    return cpu >= 0 && cpu < cpu_limit && (cpus.words[cpu / 64] >> (cpu % 64) & 1) != 0;
}

int cpu_count(const cpu_list &cpus)
{
    int n = 0;
    for (std::uint64_t w : cpus.words)
        n += __builtin_popcountll(w);
    return n;
}

unsigned char *page_aligned(void *block)
{
    const std::size_t page = page_size();
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    // With 4096-byte pages, a block at 4100 moves on 4092 bytes to 8192; the outer remainder
    // leaves an aligned block where it is.
    return static_cast<unsigned char *>(block) + (page - at % page) % page;
}

std::int64_t read_full_at(int fd, void *buffer, std::size_t size, std::int64_t offset, std::int64_t *got)
{
    std::int64_t done = 0;
    while (done < static_cast<std::int64_t>(size)) {
        const std::int64_t n = read_at(fd, static_cast<unsigned char *>(buffer) + done,
                                       size - static_cast<std::size_t>(done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (got)
                *got = done;
            return -1;
        }
        // A short read goes round again; only 0 means the end.
        if (n == 0)
            break;
        done += n;
    }
    if (got)
        *got = done;
    return done;
}
