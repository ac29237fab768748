// pass.cpp - the one place that chooses how the checksum pass reads a file.
//
// A small file, or one CPU: the serial way, with no thread to start.  A
// large file on several CPUs: the fetched copies, whose front asks the
// device for the parts of the file that are not in the page cache, in file
// order; where the system has no such front, the copies alone.  A large
// file on one CPU, where the front reads it itself and copies nothing: the
// fetched copies on two threads, the front's and one that computes.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

// Below this size starting threads costs about what it saves (measured with
// bench/tool_bench.sh: 8 MiB on two threads about broke even, 12 MiB on
// three took a fifth less time), and each thread should have this much to
// read.
constexpr std::int64_t parallel_from = 12ll << 20;
constexpr std::int64_t bytes_per_thread = 4ll << 20;

}  // namespace

int parallel_threads(std::int64_t length)
{
    if (length < parallel_from)
        return 1;
    std::int64_t threads = process_cpu_count();
    if (threads > pass_max_threads)
        threads = pass_max_threads;
    if (threads > length / bytes_per_thread)
        threads = length / bytes_per_thread;
    return threads < 1 ? 1 : static_cast<int>(threads);
}

pass_way pass_choose(int fd, std::int64_t length, int *threads)
{
    *threads = parallel_threads(length);
    if (*threads < 2) {
        // The serial thread waits for the device whenever it reaches what
        // the kernel has not yet read ahead; a front of its own keeps the
        // device reading meanwhile, and costs the one CPU almost nothing
        // (this machine's disk, one CPU, medians of 9: cold 256 MiB 1.11 ->
        // 0.90 x cat, its first half cached 1.53 -> 0.83).  A file found in
        // memory where a few pages are probed keeps the serial way: there
        // the two threads on one CPU cost 2 to 6 per cent more.
        if (length >= parallel_from && fetch_streams(fd) && !fetch_probably_cached(fd, length)) {
            *threads = 2;
            return way_fetched;
        }
        return way_serial;
    }
    // The front costs nothing measurable where the whole file is in memory
    // (on Linux it finds every piece there and asks for none; on Windows it
    // reads one piece now and then, see pass_fetch.cpp), and learning that
    // the whole file is there would cost more (about 5 ms a GiB).
    return fetch_exists() ? way_fetched : way_copies;
}
