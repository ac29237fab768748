// pass_fetch_windows.cpp - the choice of a front on Windows: the one that
// reads (pass_fetch_reads.cpp), in pieces of 1 MiB.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

extern const fetch_ops fetch_reads;

// The front copies what it reads.
fetch_offer fetch_offered()
{
    return front_copying;
}

const fetch_ops *fetch_ops_of(fetch_kind kind)
{
    return kind == front_reads ? &fetch_reads : nullptr;
}

fetch_kind fetch_kind_for(std::int64_t)
{
    return front_reads;
}

// Large enough that one read's time says something, small enough to be
// cheap in memory (doc/design.md, "Windows").
std::int64_t fetch_piece_for(std::int64_t)
{
    return 1 << 20;
}

void fetch_narrow_reader(int) {}

bool fetch_drop(int, std::int64_t, std::int64_t)
{
    return false;
}

bool fetch_cool(int, std::int64_t, std::int64_t)
{
    return false;
}
