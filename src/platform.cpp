// platform.cpp - see platform.h.
#include "platform.h"

#include <cstdint>

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

void cpu_add(cpu_list *cpus, int cpu)
{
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
    return static_cast<unsigned char *>(block) + (page - at % page) % page;
}
