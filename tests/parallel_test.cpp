// The parallel pass on its own: the value and the blocks it reports against
// the block routines over the same bytes, for any number of threads, and
// where the file ends early or cannot be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "parallel.h"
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

class ParallelPass : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("parallel"); }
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
        close(out);
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    std::string dir;
    int fd = -1;
};

std::string random_text(std::size_t n)
{
    std::mt19937 gen(13);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Block counts about the units of 32 blocks, 1 to 16 threads, both widths.
TEST_F(ParallelPass, SameValueAndBlocksAsOneRun)
{
    const std::int32_t block = 1000;
    const std::string contents = random_text(300 * block);
    open_file(contents);
    // 300 blocks: more units than the window of 2 threads.
    for (std::int64_t blocks : {1, 31, 32, 33, 64, 65, 97, 200, 300}) {
        for (int threads : {1, 2, 3, 8, 16}) {
            for (bool shortcrc : {false, true}) {
                SCOPED_TRACE(std::to_string(blocks) + " blocks, " + std::to_string(threads) +
                             " threads, " + (shortcrc ? "16" : "32") + "-bit");
                const std::uint32_t start = shortcrc ? 0x1234 : 0x89ABCDEF;
                const auto n = static_cast<std::int32_t>(blocks * block);
                const std::uint32_t want =
                    shortcrc ? mkcrc(contents.data(), n, start) : mkcrc32(contents.data(), n, start);
                Report report;
                const parallel_outcome got =
                    parallel_pass(fd, blocks, block, threads, shortcrc, start, record, &report);
                EXPECT_EQ(got.crc, want);
                EXPECT_EQ(got.done, blocks * block);
                EXPECT_FALSE(got.failed);
                std::vector<std::int64_t> counts;
                for (std::int64_t k = 1; k <= blocks; ++k)
                    counts.push_back(k * block);
                EXPECT_EQ(report.counts, counts);
            }
        }
    }
}

// Asked for more blocks than the file holds: the pass stops at the block the
// file ends in, with the value over the whole blocks before it.
TEST_F(ParallelPass, StopsWhereTheFileEnds)
{
    const std::int32_t block = 1000;
    const std::string contents = random_text(70 * block + 500);
    open_file(contents);
    for (int threads : {1, 4}) {
        Report report;
        const parallel_outcome got = parallel_pass(fd, 100, block, threads, false, 0, record, &report);
        EXPECT_EQ(got.done, 70 * block);
        EXPECT_EQ(got.crc, mkcrc32(contents.data(), 70 * block, 0));
        EXPECT_FALSE(got.failed);
        EXPECT_EQ(report.counts.size(), 70u);
    }
}

TEST_F(ParallelPass, AReadErrorStopsItWithNothingReported)
{
    // A directory opens, and every read of it fails.
    fd = open(dir.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Report report;
    const parallel_outcome got = parallel_pass(fd, 100, 1000, 4, true, 7, record, &report);
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.done, 0);
    EXPECT_EQ(got.crc, 7u);
    EXPECT_TRUE(report.counts.empty());
}

// The threads run within the CPUs the process may use, whichever they are.
TEST_F(ParallelPass, ThreadsStayOnTheProcessCPUs)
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
    const parallel_outcome got = parallel_pass(fd, 2000, block, 8, false, 0, record, &report);
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(got.done, 2000 * block);
    for (std::size_t i = 0; i < report.masks.size(); ++i) {
        ASSERT_TRUE(CPU_EQUAL(&report.masks[i], &some)) << "report " << i;
        ASSERT_TRUE(CPU_ISSET(report.cpus[i], &some)) << "report " << i << " on CPU " << report.cpus[i];
    }
}

TEST(ParallelThreads, EachNewThreadStartsOnAnotherCPUOfTheMask)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : {2, 5, 6, 9})
        CPU_SET(cpu, &mask);
    // Started from CPU 5: the others of the mask in turn, then round again.
    const int want[] = {2, 6, 9, 2, 6, 9};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(placement_cpu(mask, 5, i), want[i]) << i;
    // From a CPU outside the mask every CPU of it is another.
    EXPECT_EQ(placement_cpu(mask, 0, 3), 9);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(4, &one);
    EXPECT_EQ(placement_cpu(one, 4, 0), -1);
    EXPECT_EQ(placement_cpu(one, 1, 0), 4);
}

TEST(ParallelThreads, SmallFilesStaySequentialLargeOnesTakeTheCPUs)
{
    EXPECT_EQ(parallel_threads(0), 1);
    EXPECT_EQ(parallel_threads(1 << 20), 1);
    EXPECT_EQ(parallel_threads((12 << 20) - 1), 1);
    // From 12 MiB on, threads where there are CPUs for them, 4 MiB each.
    const int cpus = allowed_cpus();
    EXPECT_EQ(parallel_threads(12 << 20), cpus >= 3 ? 3 : cpus);
    const int threads = parallel_threads(std::int64_t{1} << 40);
    EXPECT_EQ(threads, cpus < 16 ? cpus : 16);
}

}  // namespace
