// pass.cpp - the one place that chooses how the checksum pass reads a file.
//
// A small file: the serial way, with no thread to start.  A large file on
// several CPUs: the fetched copies, whose front asks the device for the
// parts of the file that are not in the page cache, in file order; where
// the system has no such front, the copies alone.  A large file on one
// CPU, where the front copies nothing and the file is not found in memory:
// the fetched copies on two threads; else the serial way.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

// Below this size starting threads costs about what it saves
// (doc/design.md, "The pass"), and each thread should have this much to
// read.
constexpr std::int64_t parallel_from = 12ll << 20;
constexpr std::int64_t bytes_per_thread = 4ll << 20;

}  // namespace

int parallel_threads_on(std::int64_t length, int cpus)
{
    if (length < parallel_from)
        return 1;
    std::int64_t threads = cpus;
    if (threads > pass_max_threads)
        threads = pass_max_threads;
    if (threads > length / bytes_per_thread)
        threads = length / bytes_per_thread;
    return threads < 1 ? 1 : static_cast<int>(threads);
}

// The CPUs (and their quota) asked only for a file that could use them:
// a small file costs no more at start-up than it did.
int parallel_threads(std::int64_t length)
{
    return length < parallel_from ? 1 : parallel_threads_on(length, process_cpu_count());
}

pass_way pass_way_for(const pass_facts &f, int *threads)
{
    *threads = parallel_threads_on(f.length, f.cpus);
    if (*threads < 2) {
        // The serial thread waits for the device whenever it reaches what
        // the kernel has not yet read ahead; a front of its own keeps the
        // device reading meanwhile, and where it copies nothing it costs
        // the one CPU almost nothing (doc/design.md, "One CPU").  A file
        // found in memory where a few pages are probed keeps the serial
        // way: there the two threads on one CPU cost more than they save.
        if (f.length >= parallel_from && f.front && f.front_cheap && !f.probably_cached) {
            *threads = 2;
            return way_fetched;
        }
        return way_serial;
    }
    // The front costs nothing measurable where the whole file is in memory
    // (on Linux it finds every piece there and asks for none; on Windows it
    // reads one piece now and then, see pass_fetch.cpp), and learning that
    // the whole file is there would cost more (doc/design.md).
    return f.front ? way_fetched : way_copies;
}

pass_way pass_choose(int fd, std::int64_t length, int *threads)
{
    if (length < parallel_from) {
        *threads = 1;
        return way_serial;
    }
    const fetch_offer offer = fetch_offered();
    pass_facts f = {length, process_cpu_count(), offer != front_none, offer == front_cheap, false};
    // The probe only where it can change the way.
    if (parallel_threads_on(length, f.cpus) < 2 && f.front && f.front_cheap)
        f.probably_cached = fetch_probably_cached(fd, length);
    return pass_way_for(f, threads);
}
