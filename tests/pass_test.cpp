// The checksum pass's ways of reading on their own: the value and the blocks
// they report against the block routines over the same bytes, for any
// number of threads, with the file in the page cache, out of it and half in
// it, and where the file ends early or cannot be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "hooks.h"
#include "grouplimits.h"
#include "pass.h"
#include "platform.h"
#include "residency.h"
#include "updcrc.h"

char *progname = nullptr;  // fatal names the program by it

namespace {

struct Report {
    std::vector<std::int64_t> counts;
    // Each reporting thread's own CPU mask and the CPU it ran on.
    std::vector<cpu_set_t> masks;
    std::vector<int> cpus;
};

void record(std::int64_t count, void *context)
{
    auto &report = *static_cast<Report *>(context);
    report.counts.push_back(count);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    pthread_getaffinity_np(pthread_self(), sizeof mask, &mask);
    report.masks.push_back(mask);
    report.cpus.push_back(sched_getcpu());
}

class PassWays : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("pass"); }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        remove_tree(dir);
    }
    void open_file(const std::string &contents)
    {
        const std::string path = dir + "/f";
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(write(out, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        // On disk, so that its pages can be dropped from memory.
        ASSERT_EQ(fsync(out), 0);
        close(out);
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        size = static_cast<std::int64_t>(contents.size());
    }
    // The file's pages out of the page cache but for its first keep bytes;
    // false where the file system keeps them all (tmpfs).
    bool evict(std::int64_t keep = 0)
    {
        return place_descriptor(fd, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(keep));
    }
    pass_job job(std::int32_t block, bool shortcrc, Report *report)
    {
        return {fd, block, shortcrc, report ? record : nullptr, report};
    }
    std::string dir;
    int fd = -1;
    std::int64_t size = 0;
};

std::string random_text(std::size_t n)
{
    std::mt19937 gen(13);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}


// Block counts about the units of 32 blocks and past the window of two
// threads, 1 to 16 threads, both widths, both ways, the file wherever it is.
TEST_F(PassWays, SameValueAndBlocksAsOneRun)
{
    const std::int32_t block = 1000;
    const std::string contents = random_text(300 * block);
    open_file(contents);
    // The fetched copies also as on a kernel without cachestat.
    struct Way {
        bool fetched;
        residency_way asked;
    } ways[] = {{false, residency_way::cachestat},
                {true, residency_way::cachestat},
                {true, residency_way::mincore}};
    for (const Way &way : ways)
        for (placing where : {in_memory, on_disk, half_in_memory})
            for (std::int64_t blocks : {1, 31, 32, 33, 64, 65, 97, 200, 300})
                for (int threads : {1, 2, 3, 8, 16})
                    for (bool shortcrc : {false, true}) {
                        const bool fetched = way.fetched;
                        residency_use(way.asked);
                        SCOPED_TRACE(std::to_string(blocks) + " blocks, " + std::to_string(threads) +
                                     " threads, " + (shortcrc ? "16" : "32") + "-bit, " +
                                     (fetched ? "fetched, " : "copies, ") + placing_name(where) +
                                     (way.asked == residency_way::mincore ? ", mincore" : ""));
                        if (!place_as(fd, static_cast<std::uint64_t>(size), where))
                            GTEST_SKIP() << "this file system keeps the file in memory";
                        const std::uint32_t start = shortcrc ? 0x1234 : 0x89ABCDEF;
                        const auto n = static_cast<std::int32_t>(blocks * block);
                        const std::uint32_t want = crc_add(shortcrc, contents.data(), n, start);
                        Report report;
                        const pass_outcome got =
                            pass_copies(job(block, shortcrc, &report), blocks, threads, fetched, start);
                        ASSERT_EQ(got.crc, want);
                        ASSERT_EQ(got.done, blocks * block);
                        ASSERT_FALSE(got.failed);
                        ASSERT_FALSE(got.refused);
                        std::vector<std::int64_t> counts;
                        for (std::int64_t k = 1; k <= blocks; ++k)
                            counts.push_back(k * block);
                        ASSERT_EQ(report.counts, counts);
                        // Nothing to report to: the same value.
                        ASSERT_EQ(pass_copies(job(block, shortcrc, nullptr), blocks, threads, fetched, start).crc,
                                  want);
                    }
    residency_use(residency_way::cachestat);
}

// The serial way from where another stopped, to the end of the file.
TEST_F(PassWays, SerialWayReadsOnToTheEnd)
{
    const std::int32_t block = 1000;
    const std::string contents = random_text(10 * block + 77);
    open_file(contents);
    for (std::int64_t from : {0, 3000, 10000, 10077}) {
        ASSERT_EQ(lseek(fd, from, SEEK_SET), from);
        const std::uint32_t before = mkcrc32(contents.data(), static_cast<std::int32_t>(from), 5);
        Report report;
        std::vector<unsigned char> buffer(block);
        const pass_outcome got = pass_serial(job(block, false, &report), {before, from, false, false}, buffer.data());
        EXPECT_EQ(got.crc, mkcrc32(contents.data(), static_cast<std::int32_t>(contents.size()), 5));
        EXPECT_EQ(got.done, 10077);
        EXPECT_FALSE(got.failed);
        std::vector<std::int64_t> counts;
        for (std::int64_t k = from; k < 10077;)
            counts.push_back(k = std::min<std::int64_t>(k + block, 10077));
        EXPECT_EQ(report.counts, counts) << from;
    }
}

// Asked for more blocks than the file holds: the pass stops at the block the
// file ends in, with the value over the whole blocks before it.
TEST_F(PassWays, StopsWhereTheFileEnds)
{
    const std::int32_t block = 1000;
    const std::string contents = random_text(70 * block + 500);
    open_file(contents);
    for (bool fetched : {false, true})
        for (int threads : {1, 4}) {
            Report report;
            const pass_outcome got = pass_copies(job(block, false, &report), 100, threads, fetched, 0);
            EXPECT_EQ(got.done, 70 * block);
            EXPECT_EQ(got.crc, mkcrc32(contents.data(), 70 * block, 0));
            EXPECT_FALSE(got.failed);
            EXPECT_EQ(report.counts.size(), 70u);
        }
}

TEST_F(PassWays, AReadErrorStopsItWithNothingReported)
{
    // A directory opens, and every read of it fails.
    fd = open(dir.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (bool fetched : {false, true}) {
        Report report;
        const pass_outcome got = pass_copies(job(1000, true, &report), 100, 4, fetched, 7);
        EXPECT_TRUE(got.failed);
        EXPECT_EQ(got.done, 0);
        EXPECT_EQ(got.crc, 7u);
        EXPECT_TRUE(report.counts.empty());
    }
}

// Which of the file's pages are in the page cache, as mincore sees them
// through a mapping of the test's own.
std::vector<bool> pages_in(int fd, std::int64_t size)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in(static_cast<std::size_t>((size + page - 1) / page));
    void *map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || mincore(map, static_cast<std::size_t>(size), in.data()) != 0)
        ADD_FAILURE() << "mincore";
    if (map != MAP_FAILED)
        munmap(map, static_cast<std::size_t>(size));
    std::vector<bool> pages;
    for (unsigned char c : in)
        pages.push_back(c & 1);
    return pages;
}

// Whether a page of [from, to) is out, in pages as pages_in gives them.
bool any_out(const std::vector<bool> &pages, std::int64_t from, std::int64_t to)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    for (std::int64_t p = from / page; p < (to + page - 1) / page && p < static_cast<std::int64_t>(pages.size()); ++p)
        if (!pages[static_cast<std::size_t>(p)])
            return true;
    return false;
}

// A piece is needed where any of its pages is out of memory; the front,
// asked for the pieces needed, brings them in (by a request or by reading,
// whichever it does on this device).  Others' work may push pages out at
// any time, and nothing brings one in but the test's reads: answers taken
// with the same pages in before and after were taken over those pages,
// else the file is placed again and asked again.
TEST_F(PassWays, FetchAsksForWhatIsNotInMemory)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    const std::int64_t piece = 8 * page;
    const std::string contents = random_text(static_cast<std::size_t>(64 * page));
    open_file(contents);
    auto needed = [&] {
        std::int64_t bytes = 0;
        for (std::int64_t at = 0; at < size; at += piece)
            bytes += fetch_needed(fd, at, at + piece) ? piece : 0;
        return bytes;
    };
    // Whole pieces with a page out, as the pages say.
    auto out = [&](const std::vector<bool> &pages) {
        std::int64_t bytes = 0;
        for (std::int64_t at = 0; at < size; at += piece)
            bytes += any_out(pages, at, at + piece) ? piece : 0;
        return bytes;
    };
    // All of it in: nothing needed.
    std::vector<bool> before, after;
    std::int64_t got = -1;
    for (int tries = 0; tries < 20; ++tries) {
        std::string back(contents.size(), '\0');
        ASSERT_EQ(pread(fd, &back[0], back.size(), 0), static_cast<ssize_t>(back.size()));
        before = pages_in(fd, size);
        got = needed();
        after = pages_in(fd, size);
        if (before == after && out(after) == 0)
            break;
    }
    EXPECT_EQ(out(after), 0) << "the page cache did not keep the file for one look";
    EXPECT_EQ(got, out(after));

    // The first half in: the second half needed.  Read-ahead may have
    // brought more than was read: the second half goes again.
    std::int64_t kept = 0;
    bool across = false, short_of = true;
    for (int tries = 0; tries < 20; ++tries) {
        if (!evict(size / 2))
            GTEST_SKIP() << "this file system keeps the file in memory";
        posix_fadvise(fd, size / 2, 0, POSIX_FADV_DONTNEED);
        before = pages_in(fd, size);
        got = needed();
        kept = 0;
        while (kept < size && !any_out(before, kept, kept + piece))
            kept += piece;
        if (kept > 0) {
            // One page out in a piece otherwise in memory makes it needed.
            across = fetch_needed(fd, kept - page, kept + page);
            short_of = fetch_needed(fd, kept - page, kept);
        }
        after = pages_in(fd, size);
        if (before == after && kept == size / 2)
            break;
    }
    ASSERT_LT(kept, size);
    EXPECT_EQ(got, out(after));
    EXPECT_EQ(got, size - kept);
    if (kept > 0) {
        EXPECT_EQ(across, any_out(after, kept - page, kept + page));
        EXPECT_FALSE(short_of);
    }

    // Asked for, the pieces needed come in.  Requests return before the
    // pages arrive; pushed out again meanwhile, they are asked again.
    bool all_in = false;
    pass_job job = {fd, 64000, false, nullptr, nullptr};
    job.sequential = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) == 0;
    for (int tries = 0; tries < 10 && !all_in; ++tries) {
        fetch_front front;
        ASSERT_TRUE(fetch_start(&front, job));
        EXPECT_GT(front.piece, 0);
        for (std::int64_t at = 0; at < size; at += piece) {
            if (fetch_needed(fd, at, at + piece)) {
                EXPECT_GE(fetch_ask(&front, at, at + piece), at + piece);
            }
        }
        fetch_stop(&front);
        for (int waits = 0; waits < 100 && !all_in; ++waits) {
            all_in = needed() == 0;
            if (!all_in)
                usleep(10000);
        }
    }
    EXPECT_TRUE(all_in) << "not brought in";
}

// Where the kernel hides a file's pages the asker probes a piece before it
// asks: a page out of memory where it looks (the first page, the last) makes
// the piece needed; all of it in memory, it is passed.  So for the first
// of the pages the choice looks at across a file.  The file is read in
// a page at a time, without read-ahead, but for the page to be out: so
// that page alone is out (the page cache may evict in larger runs than a
// page).  Others' work taking pages meanwhile only makes the piece needed:
// the piece all in memory is asked about with the same pages in before and
// after, else again.
TEST_F(PassWays, AProbeFindsThePageOutWhereItLooks)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    const std::int64_t piece = std::int64_t{1} << 20;
    open_file(random_text(static_cast<std::size_t>(piece)));
    if (resident_probe(fd, 0) < 0)
        GTEST_SKIP() << "reads that must not wait are refused here";
    fetch_front front = {};
    front.fd = fd;
    front.own = -1;
    // All of the file in memory but the page at out (none where out < 0);
    // false where it stays in.
    auto all_but = [&](std::int64_t out) {
        if (!evict())
            return false;
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        char one[1];
        for (std::int64_t at = 0; at < size; at += page)
            if (at != out && pread(fd, one, 1, at) != 1)
                ADD_FAILURE() << "read at " << at;
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
        return out < 0 || any_out(pages_in(fd, size), out, out + page);
    };
    bool passed = false, asked = false;
    for (int tries = 0; tries < 20 && !asked; ++tries) {
        if (!all_but(-1))
            GTEST_SKIP() << "this file system keeps the file in memory";
        const std::vector<bool> before = pages_in(fd, size);
        passed = !fetch_probe_needed(&front, 0, piece);
        asked = before == pages_in(fd, size) && !any_out(before, 0, size);
    }
    ASSERT_TRUE(asked) << "the page cache did not keep the file for one look";
    EXPECT_TRUE(passed) << "all in memory, and probed as needed";
    // Under load the kernel now and then has the page back before the probe
    // looks (never in five tries in a row, unless the probe does not look
    // there).
    for (std::int64_t out : {std::int64_t{0}, piece - page}) {
        SCOPED_TRACE("the page at " + std::to_string(out) + " out");
        bool needed = false, choice_missed = out != 0;
        for (int tries = 0; tries < 5 && !(needed && choice_missed); ++tries) {
            if (!all_but(out))
                GTEST_SKIP() << "this file system keeps the file in memory";
            // Where the choice looks at a few pages across the file, from the
            // first, before: a probe that misses starts the page's read.
            if (out == 0)
                choice_missed = choice_missed || !fetch_probably_cached(fd, size);
            needed = needed || fetch_probe_needed(&front, 0, piece);
        }
        EXPECT_TRUE(needed);
        EXPECT_TRUE(choice_missed);
    }
}

// Each kind of front this system has, chosen by the test whatever the
// device would choose: asked for every piece of a file out of memory, it
// brings the file in; and its traits say what the copies may count on.
TEST_F(PassWays, EachKindOfFrontBringsInWhatItIsAskedFor)
{
    open_file(random_text(std::size_t{4} << 20));
    pass_job job = {fd, 64000, false, nullptr, nullptr};
    job.sequential = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) == 0;
    int kinds = 0;
    for (fetch_kind kind : {front_asks, front_streams, front_reads}) {
        SCOPED_TRACE(kind);
        const fetch_ops *ops = fetch_ops_of(kind);
        if (!ops)
            continue;
        ++kinds;
        EXPECT_EQ(ops->kind, kind);
        // Only a front that reads the pieces itself in order reads them all
        // once begun; only the one that waits for each keeps one in hand.
        EXPECT_EQ(ops->traits.reads_all, kind == front_streams);
        EXPECT_EQ(ops->traits.one_in_hand, kind == front_reads);
        // Only the front that reads into its own buffer copies what it reads.
        EXPECT_EQ(ops->traits.copies, kind == front_reads);
        bool all_in = false;
        for (int tries = 0; tries < 10 && !all_in; ++tries) {
            if (!evict())
                GTEST_SKIP() << "this file system keeps the file in memory";
            fetch_front front;
            ASSERT_TRUE(fetch_start_as(&front, job, -1, kind));
            EXPECT_EQ(front.ops, ops);
            ASSERT_GT(front.piece, 0);
            for (std::int64_t at = 0; at < size; at += front.piece) {
                const std::int64_t to = at + front.piece < size ? at + front.piece : size;
                EXPECT_GE(fetch_ask(&front, at, to), to);
            }
            fetch_stop(&front);
            for (int waits = 0; waits < 100 && !all_in; ++waits) {
                all_in = resident_bytes(fd, 0, size) == size;
                if (!all_in)
                    usleep(10000);
            }
        }
        EXPECT_TRUE(all_in) << "not brought in";
    }
    EXPECT_GT(kinds, 0);
}

// What each kind of front takes and gives back: under no limit, twice the
// device's window for its reads (as cat has it); under a limit two such
// windows would not fit, the front that reads the file itself keeps the
// device's own; narrowed, that front reads ahead only the device's window
// from then on, once; the asking front's requests are its pieces and do
// not narrow.  Stopped, each closes what it opened.
TEST_F(PassWays, EachKindOfFrontNarrowsOnceAndClosesWhatItOpened)
{
    open_file(random_text(std::size_t{1} << 20));
    pass_job job = {fd, 64000, false, nullptr, nullptr};
    job.sequential = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) == 0;
    ASSERT_TRUE(job.sequential);
    auto descriptors = [] {
        int n = 0;
        for (int d = 0; d < 1024; ++d)
            n += fcntl(d, F_GETFD) >= 0 ? 1 : 0;
        return n;
    };
    const int before = descriptors();
    const struct {
        fetch_kind kind;
        std::int64_t room;
        bool doubled, narrows;
    } rows[] = {
        {front_asks, -1, true, false},
        {front_asks, 1, true, false},
        {front_streams, -1, true, true},
        {front_streams, 1, false, false},
        {front_streams, std::int64_t{1} << 40, true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.kind) + ", room " + std::to_string(r.room));
        if (!fetch_ops_of(r.kind))
            continue;
        fetch_front front;
        ASSERT_TRUE(fetch_start_as(&front, job, r.room, r.kind));
        EXPECT_EQ(front.doubled, r.doubled);
        EXPECT_EQ(fetch_narrow(&front), r.narrows);
        EXPECT_EQ(front.doubled, r.doubled && !r.narrows);
        EXPECT_FALSE(fetch_narrow(&front));
        fetch_stop(&front);
        EXPECT_EQ(descriptors(), before);
    }
}

// The asking front's depth over devices whose rate follows the depth as a
// model says, window after window: it starts at 8 and stays within 2 and
// 64; where more depth buys more up to 24 requests at once, it settles
// about 24; where the last few requests buy a little (less than a tenth,
// more than 3 per cent), it keeps them; where depth buys nothing, it goes
// to the least; where it always buys more, to the most it can reach.
// Trials that buy nothing come ever more rarely: counted over the first
// 256 windows and, settled, over 1000 (one every 128 windows and a few).
TEST_F(PassWays, TheDepthFollowsWhatTheDeviceRewards)
{
    const fetch_ops *asks = fetch_ops_of(front_asks);
    if (!asks)
        GTEST_SKIP() << "this system has no front that asks";
    open_file(random_text(1 << 20));
    pass_job job = {fd, 64000, false, nullptr, nullptr};
    job.sequential = true;
    const struct {
        const char *device;
        std::int64_t (*rate)(int depth);
        int least, most;  // where the depth settles
        int early, late;  // trials begun
    } devices[] = {
        {"a deep queue of 24", [](int d) -> std::int64_t { return 1000 * (d < 24 ? d : 24); }, 24, 40, 8, 8},
        {"the last few a little faster", [](int d) -> std::int64_t { return d >= 27 ? 100 : d >= 21 ? 95 : 5 * d; },
         27, 27, 8, 8},
        {"one request at a time", [](int) -> std::int64_t { return 1000; }, 2, 2, 9, 8},
        // From 60, 64 buys less than a tenth more.
        {"ever more at once", [](int d) -> std::int64_t { return 1000 * d; }, 60, 60, 10, 8},
    };
    for (const auto &device : devices) {
        SCOPED_TRACE(device.device);
        fetch_front front;
        ASSERT_TRUE(fetch_start_as(&front, job, -1, front_asks));
        EXPECT_EQ(front.depth, 8);
        int early = 0, late = 0;
        for (int window = 0; window < 2000; ++window) {
            const int before = front.depth;
            fetch_depth_measured(&front, device.rate(front.depth));
            ASSERT_GE(front.depth, 2);
            ASSERT_LE(front.depth, 64);
            const bool tried = front.depth != before && front.trying;
            early += window < 256 && tried ? 1 : 0;
            late += window >= 1000 && tried ? 1 : 0;
        }
        EXPECT_GE(front.base, device.least);
        EXPECT_LE(front.base, device.most);
        EXPECT_EQ(early, device.early);
        EXPECT_EQ(late, device.late);
        fetch_stop(&front);
    }
}

// The asking front measures each window of 16 waits in a row (after the
// first wait, the 17th), and then tries another depth (the first, 12); a
// piece passed in between (it was in memory) starts the window over.  The
// pieces lie past the file's end: nothing is read, nothing waited for.
TEST_F(PassWays, TheAskingFrontMeasuresWindowsOfWaitsInARow)
{
    if (!fetch_ops_of(front_asks))
        GTEST_SKIP() << "this system has no front that asks";
    open_file(random_text(4096));
    pass_job job = {fd, 64000, false, nullptr, nullptr};
    job.sequential = true;
    // The piece at which the depth first changes, asking every piece but
    // the one skipped.
    auto first_change = [&](std::int64_t skipped) {
        fetch_front front;
        EXPECT_TRUE(fetch_start_as(&front, job, -1, front_asks));
        std::int64_t changed = -1;
        for (std::int64_t k = 0; k < 64 && changed < 0; ++k) {
            if (k == skipped)
                continue;
            fetch_ask(&front, k * front.piece, (k + 1) * front.piece);
            if (front.depth != 8)
                changed = k;
        }
        EXPECT_EQ(front.depth, 12);
        fetch_stop(&front);
        return changed;
    };
    // Waits from the piece 8 back: the first on piece 8.
    EXPECT_EQ(first_change(-1), 8 + 16);
    EXPECT_EQ(first_change(20), 21 + 16);
}

// While the join cannot move (the head is held in its report of the first
// block), the front asks for nothing further than its distance ahead of
// the join: of a cold file of 512 MiB nothing past 384 MiB comes in, which
// leaves room for the distance (at most 256 MiB, or the window of units
// where that is more), the piece in hand and the kernel's read-ahead past
// it.  Then the pass goes on to the right value.
struct Held {
    int fd;
    std::int64_t from;         // nothing at or past this may be resident
    std::int64_t size;
    std::int64_t seen = -1;    // resident bytes past from, while held
    std::int64_t reports = 0;
};

void hold_first(std::int64_t, void *context)
{
    auto &h = *static_cast<Held *>(context);
    if (h.reports++ == 0) {
        // Long enough for a front without its bound to read the rest.
        usleep(400000);
        h.seen = resident_bytes(h.fd, h.from, h.size - h.from);
    }
}

TEST_F(PassWays, TheFrontKeepsItsDistanceWhileTheJoinWaits)
{
    const std::int32_t block = 64000;
    const std::int64_t blocks = (std::int64_t{512} << 20) / block;
    const std::string contents = varied(static_cast<std::size_t>(blocks * block));
    open_file(contents);
    const std::uint32_t want = crc_add(false, contents.data(), static_cast<std::int32_t>(size), 0);
    for (int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        if (!evict())
            GTEST_SKIP() << "this file system keeps the file in memory";
        Held held{fd, std::int64_t{384} << 20, size};
        const pass_outcome got = pass_copies({fd, block, false, hold_first, &held}, blocks, threads, true, 0);
        EXPECT_EQ(held.seen, 0) << "read ahead past the distance while the join waited";
        EXPECT_EQ(got.crc, want);
        EXPECT_EQ(got.done, size);
        EXPECT_EQ(held.reports, blocks);
    }
}

// The distance the front starts at and may grow back to, over a table of
// what it depends on: the window of units, the room of a group or the
// machine's free memory, and whether the file fits the room.
TEST(PassDistance, FromTheWindowAndTheRoom)
{
    const std::int64_t MiB = 1 << 20, GiB = std::int64_t{1} << 30;
    const std::int64_t unit = 32 * 64000, beyond = 2 * MiB, big = 4 * GiB;
    struct Row {
        std::int64_t window, room, spare, all;
        front_distance want;
    } rows[] = {
        // No limit: the window, 64 MiB at the least; 256 MiB where an eighth
        // of the free memory holds it.
        {16 * MiB, -1, GiB, big, {64 * MiB, 64 * MiB}},
        {128 * MiB, -1, GiB, big, {128 * MiB, 128 * MiB}},
        {16 * MiB, -1, 2 * GiB - 1, big, {64 * MiB, 64 * MiB}},
        {16 * MiB, -1, 3 * GiB / 2, big, {64 * MiB, 64 * MiB}},
        {16 * MiB, -1, 2 * GiB, big, {256 * MiB, 256 * MiB}},
        {300 * MiB, -1, 2 * GiB, big, {300 * MiB, 300 * MiB}},
        // A file larger than the group's room: seven eighths of the room,
        // less what is read past the piece in hand; a unit at the least.
        {16 * MiB, 40 * MiB, 40 * MiB, big, {33 * MiB, 33 * MiB}},
        {16 * MiB, 4 * GiB - 1, 4 * GiB - 1, big, {256 * MiB, 256 * MiB}},
        {16 * MiB, 2 * MiB, 2 * MiB, big, {unit, unit}},
        // A file the group holds: a sixteenth of the room to start with,
        // a unit at the least, and what it would have had as the most.
        {16 * MiB, 400 * MiB, 400 * MiB, 256 * MiB, {25 * MiB, 64 * MiB}},
        {16 * MiB, 768 * MiB, 768 * MiB, 256 * MiB, {48 * MiB, 64 * MiB}},
        {16 * MiB, 4 * GiB, 4 * GiB, 256 * MiB, {256 * MiB, 256 * MiB}},
        {16 * MiB, 8 * MiB, 8 * MiB, 4 * MiB, {unit, 64 * MiB}},
        {16 * MiB, 64 * MiB, 64 * MiB, 64 * MiB, {4 * MiB, 64 * MiB}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("window " + std::to_string(r.window) + ", room " + std::to_string(r.room) + ", spare " +
                     std::to_string(r.spare) + ", file " + std::to_string(r.all));
        const front_distance got = distance_for({r.window, unit, beyond, r.room, r.spare, r.all});
        EXPECT_EQ(got.start, r.want.start);
        EXPECT_EQ(got.most, r.want.most);
    }
}

// The kind of front and its piece over the device's read-ahead window:
// requests of the window where it reads ahead less than 1 MiB; from there,
// or where the device shows none, a reader of its own, in pieces of the
// window (Linux's 128 KiB where none is shown).
TEST(FrontChoice, TheKindAndThePieceFollowTheWindow)
{
    if (!fetch_ops_of(front_asks) || !fetch_ops_of(front_streams))
        GTEST_SKIP() << "this system has not both kinds";
    const struct {
        std::int64_t window;
        fetch_kind kind;
        std::int64_t piece;
    } rows[] = {
        {-1, front_streams, 128 << 10},    {0, front_asks, 128 << 10},
        {4096, front_asks, 4096},          {128 << 10, front_asks, 128 << 10},
        {(1 << 20) - 1, front_asks, (1 << 20) - 1},
        {1 << 20, front_streams, 1 << 20}, {8 << 20, front_streams, 8 << 20},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("window " + std::to_string(r.window));
        EXPECT_EQ(fetch_kind_for(r.window), r.kind);
        EXPECT_EQ(fetch_piece_for(r.window), r.piece);
    }
}

// The choice over a table of what it depends on: the size about the
// threshold, one, two and many CPUs, a front or none, one that copies or
// not, the file found in memory or not.
TEST(PassChoice, TheWayFollowsTheSizeTheCPUsAndTheFront)
{
    const std::int64_t from = 12 << 20, big = std::int64_t{1} << 30;
    struct Row {
        std::int64_t length;
        int cpus;
        bool front, cheap, cached;
        pass_way way;
        int threads;
    } rows[] = {
        // Small files: one thread, whatever else.
        {from - 1, 15, true, true, false, way_serial, 1},
        {from - 1, 1, true, true, false, way_serial, 1},
        {0, 4, true, true, false, way_serial, 1},
        // Several CPUs: the fetched copies behind a front, else the copies;
        // a thread per CPU up to 16, each with 4 MiB at least.
        {from, 2, true, true, false, way_fetched, 2},
        {from, 15, true, true, true, way_fetched, 3},
        {big, 15, true, false, true, way_fetched, 15},
        {big, 64, true, true, false, way_fetched, 16},
        {big, 4, false, false, false, way_copies, 4},
        // One CPU: two threads where the front copies nothing and the file
        // is not found in memory; else one.
        {from, 1, true, true, false, way_fetched, 2},
        {big, 1, true, true, true, way_serial, 1},
        {big, 1, true, false, false, way_serial, 1},
        {big, 1, false, false, false, way_serial, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + " bytes, " + std::to_string(r.cpus) + " CPUs" +
                     (r.front ? r.cheap ? ", a cheap front" : ", a front that copies" : ", no front") +
                     (r.cached ? ", cached" : ""));
        int threads = -1;
        EXPECT_EQ(pass_way_for({r.length, r.cpus, r.front, r.cheap, r.cached}, &threads), r.way);
        EXPECT_EQ(threads, r.threads);
    }
}

// What pass_choose asks of this system for that table: on one CPU, whether
// the file is found in memory (just written: yes; half or all of it
// evicted: no).
TEST_F(PassWays, TheChoiceProbesTheFileOnOneCPU)
{
    const std::string contents = random_text(13 << 20);
    open_file(contents);
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    int threads = 0;
    // All of it in while it is asked; where others' work pushed some out
    // meanwhile, read in and asked again.
    pass_way warm = way_copies;
    int warm_threads = 0;
    for (int tries = 0; tries < 20; ++tries) {
        std::string back(contents.size(), '\0');
        ASSERT_EQ(pread(fd, &back[0], back.size(), 0), static_cast<ssize_t>(back.size()));
        const std::vector<bool> before = pages_in(fd, size);
        warm = pass_choose(fd, size, &threads);
        warm_threads = threads;
        const std::vector<bool> after = pages_in(fd, size);
        if (before == after && !any_out(after, 0, size))
            break;
    }
    const bool halved = evict(size / 2);
    const pass_way half = pass_choose(fd, size, &threads);
    const int half_threads = threads;
    const bool evicted = evict();
    const pass_way cold = pass_choose(fd, size, &threads);
    const int cold_threads = threads;
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(warm, way_serial);
    EXPECT_EQ(warm_threads, 1);
    const pass_way away = fetch_offered() == front_cheap ? way_fetched : way_serial;
    const int away_threads = fetch_offered() == front_cheap ? 2 : 1;
    if (halved) {
        EXPECT_EQ(half, away) << "first half in memory";
        EXPECT_EQ(half_threads, away_threads);
    }
    if (evicted) {
        EXPECT_EQ(cold, away);
        EXPECT_EQ(cold_threads, away_threads);
    }
    if (parallel_threads(size) > 1) {
        EXPECT_EQ(pass_choose(fd, size, &threads), fetch_offered() != front_none ? way_fetched : way_copies);
        EXPECT_EQ(threads, parallel_threads(size));
    }
}

// The threads run within the CPUs the process may use, whichever they are.
TEST_F(PassWays, ThreadsStayOnTheProcessCPUs)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 3)
        GTEST_SKIP() << "needs three CPUs to leave one out";
    // Every CPU but the first of the set.
    cpu_set_t some = all;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &some)) {
            CPU_CLR(cpu, &some);
            break;
        }
    const std::int32_t block = 4096;
    open_file(random_text(2000 * block));
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    Report report;
    const pass_outcome got = pass_copies(job(block, false, &report), 2000, 8, false, 0);
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(got.done, 2000 * block);
    for (std::size_t i = 0; i < report.masks.size(); ++i) {
        // Within the process's CPUs: all of them, or while a new thread is
        // still placed, the one it started on.
        cpu_set_t within;
        CPU_AND(&within, &report.masks[i], &some);
        ASSERT_TRUE(CPU_EQUAL(&within, &report.masks[i]) && CPU_COUNT(&within) > 0) << "report " << i;
        ASSERT_TRUE(CPU_ISSET(report.cpus[i], &some)) << "report " << i << " on CPU " << report.cpus[i];
    }
}

TEST(ParallelThreads, EachNewThreadStartsOnAnotherCPUOfTheMask)
{
    cpu_list mask = {};
    for (int cpu : {2, 5, 6, 9, 70})
        cpu_add(&mask, cpu);
    // Started from CPU 5: the others of the mask in turn, then round again.
    const int want[] = {2, 6, 9, 70, 2, 6, 9, 70};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(placement_cpu(mask, 5, i), want[i]) << i;
    // From a CPU outside the mask every CPU of it is another.
    EXPECT_EQ(placement_cpu(mask, 0, 3), 9);
    EXPECT_EQ(placement_cpu(mask, 0, 4), 70);
    cpu_list one = {};
    cpu_add(&one, 4);
    EXPECT_EQ(placement_cpu(one, 4, 0), -1);
    EXPECT_EQ(placement_cpu(one, 1, 0), 4);
    // CPU 0 is a CPU like any other.
    cpu_list first = {};
    cpu_add(&first, 0);
    cpu_add(&first, 3);
    EXPECT_TRUE(cpu_in(first, 0));
    EXPECT_EQ(placement_cpu(first, 3, 0), 0);
    EXPECT_EQ(placement_cpu(first, 3, 1), 0);
    // A CPU past those the list can hold, or none, changes nothing.
    const cpu_list before = one;
    for (int cpu : {-1, cpu_limit, cpu_limit + 63})
        cpu_add(&one, cpu);
    EXPECT_EQ(cpu_count(one), 1);
    EXPECT_EQ(std::memcmp(&one, &before, sizeof one), 0);
    EXPECT_FALSE(cpu_in(one, cpu_limit));
}

TEST(ParallelThreads, SmallFilesStaySequentialLargeOnesTakeTheCPUs)
{
    EXPECT_EQ(parallel_threads(0), 1);
    EXPECT_EQ(parallel_threads(1 << 20), 1);
    EXPECT_EQ(parallel_threads((12 << 20) - 1), 1);
    // From 12 MiB on, threads where there are CPUs for them, 4 MiB each:
    // the CPUs of the mask, or fewer where the CPU quota allows less time.
    const int mask = allowed_cpus(), quota = cpu_quota();
    const int cpus = quota != cpu_quota_none && quota < mask ? quota : mask;
    EXPECT_EQ(process_cpu_count(), cpus);
    EXPECT_EQ(parallel_threads(12 << 20), cpus >= 3 ? 3 : cpus);
    const int threads = parallel_threads(std::int64_t{1} << 40);
    EXPECT_EQ(threads, cpus < 16 ? cpus : 16);
}

}  // namespace
