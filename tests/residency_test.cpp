// Which part of a span is in the page cache, by each way of asking: on a
// file on a disk-backed file system, evicted and then read at chosen pages
// only, so that the answer for every span is known exactly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "child.h"
#include "hooks.h"
#include "residency.h"

namespace {

const std::int64_t P = sysconf(_SC_PAGESIZE);
// Whole pages 0 to 2047 and a last page of 1000 bytes: 8 MiB and a bit
// with 4 KiB pages.
const std::int64_t last_page = 2048;
const std::int64_t S = last_page * P + 1000;
// The pages read before each test: the first, a run in the middle, one more
// after a gap of one, a run across 1024 (where the mincore walk starts a
// new mapping for a span from the start), and the partial last one.
std::vector<std::int64_t> read_pages()
{
    std::vector<std::int64_t> pages = {0, 111, last_page};
    for (std::int64_t p = 100; p < 110; ++p)
        pages.push_back(p);
    for (std::int64_t p = 1020; p <= 1030; ++p)
        pages.push_back(p);
    return pages;
}

// tmpfs and ramfs, whose pages are the files themselves: nothing to evict.
// (f_type is a signed int in 32-bit builds.)
bool in_memory(const struct statfs &fs)
{
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    return type == 0x01021994u || type == 0x858458f6u;
}

// A folder for the file where eviction works.
bool disk_backed(const char *dir)
{
    struct statfs fs;
    return dir && *dir && statfs(dir, &fs) == 0 && !in_memory(fs);
}

std::string disk_dir()
{
    for (const char *dir : {static_cast<const char *>(std::getenv("TMPDIR")), "/tmp", FILECRC_TEST_BINARY_DIR}) {
        if (!disk_backed(dir))
            continue;
        std::string pattern = std::string(dir) + "/filecrc-residency-XXXXXX";
        if (mkdtemp(&pattern[0]))
            return pattern;
    }
    return "";
}

// Drops the file's pages, waiting a little for any read still in flight;
// whether none is left, as mincore (which only counts pages read in) sees.
bool evict(int fd)
{
    return place_descriptor(fd, static_cast<std::uint64_t>(S));
}

struct Way {
    const char *name;
    bool automatic;
    residency_way way;
    bool held = false;  // mincore through one mapping held for the file
};

void PrintTo(const Way &w, std::ostream *os)
{
    *os << w.name;
}

struct Case {
    const char *what;
    std::int64_t offset, length;
    std::int64_t bytes;
};

class Residency : public ::testing::TestWithParam<Way> {
protected:
    static void SetUpTestSuite()
    {
        dir = disk_dir();
        if (dir.empty())
            return;
        path = dir + "/f";
        // Every page differs from every other, so a page read twice or at
        // the wrong place could not pass unseen.
        std::vector<unsigned char> data(static_cast<std::size_t>(S));
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i / 4093 + i);
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || write(out, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
            fsync(out) != 0)
            path.clear();
        if (out >= 0)
            close(out);
    }
    static void TearDownTestSuite() { remove_tree(dir); }

    void SetUp() override
    {
        if (dir.empty())
            GTEST_SKIP() << "no disk-backed folder (TMPDIR, /tmp and the build folder are tmpfs)";
        ASSERT_FALSE(path.empty()) << "could not write the file in " << dir;
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // No read-ahead: a read brings in the pages it reads and no others.
        ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
        if (!evict(fd))
            GTEST_SKIP() << "the file system keeps the file's pages after POSIX_FADV_DONTNEED";
        if (GetParam().held) {
            residency_use(residency_way::mincore);
            residency_hold(fd);
        }
        if (!GetParam().automatic && GetParam().way == residency_way::cachestat) {
            errno = 0;
            if (resident_bytes_by(residency_way::cachestat, fd, 0, 1) < 0 && errno == ENOSYS)
                GTEST_SKIP() << "this kernel has no cachestat";
        }
    }
    void TearDown() override
    {
        if (GetParam().held) {
            residency_release();
            residency_use(residency_way::cachestat);
        }
        if (fd >= 0)
            close(fd);
    }

    // Reads a byte of each page given.  The kernel may reclaim a page just
    // read when memory runs short (the other suites fill the page cache),
    // so the pages are read again until every one of them is resident.
    // Each run of pages in one read, so that the pages are all in as soon
    // as may be.
    void read_at(const std::vector<std::int64_t> &pages)
    {
        std::vector<char> buffer;
        for (int tries = 0; tries < 20 && !exactly(pages); ++tries)
            for (std::size_t i = 0, j; i < pages.size(); i = j) {
                for (j = i + 1; j < pages.size() && pages[j] == pages[j - 1] + 1;)
                    ++j;
                const std::int64_t from = pages[i] * P, to = std::min(pages[j - 1] * P + P, S);
                buffer.resize(static_cast<std::size_t>(to - from));
                ASSERT_EQ(pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(from)),
                          static_cast<ssize_t>(buffer.size()))
                    << "pages " << pages[i] << " to " << pages[j - 1];
            }
    }
    // Whether the file's resident pages are exactly these, as mincore sees
    // them through a mapping of the test's own.
    bool exactly(const std::vector<std::int64_t> &pages)
    {
        void *map = mmap(nullptr, static_cast<std::size_t>(S), PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED)
            return false;
        std::vector<unsigned char> in(static_cast<std::size_t>(last_page + 1));
        const bool asked = mincore(map, static_cast<std::size_t>(S), in.data()) == 0;
        munmap(map, static_cast<std::size_t>(S));
        std::vector<unsigned char> want(in.size());
        for (const std::int64_t p : pages)
            want[static_cast<std::size_t>(p)] = 1;
        for (std::size_t i = 0; asked && i < in.size(); ++i)
            if ((in[i] & 1) != want[i])
                return false;
        return asked;
    }
    // What the way says for each span while exactly the pages are resident.
    // Pages come in only where a test reads them (no read-ahead), but
    // others' work may push them out at any time: the answers hold where
    // the same pages are still there after they were taken, else the pages
    // are read again and the spans asked again.
    std::vector<std::int64_t> answers(const std::vector<std::int64_t> &pages, const std::vector<Case> &cases)
    {
        std::vector<std::int64_t> got;
        for (int tries = 0; tries < 100; ++tries) {
            read_at(pages);
            got.clear();
            for (const Case &c : cases)
                got.push_back(bytes(c.offset, c.length));
            if (exactly(pages))
                return got;
        }
        ADD_FAILURE() << "the page cache did not keep " << pages.size() << " pages for as long as one look";
        return got;
    }
    void expect_answers(const std::vector<std::int64_t> &pages, const std::vector<Case> &cases)
    {
        const std::vector<std::int64_t> got = answers(pages, cases);
        for (std::size_t i = 0; i < cases.size() && i < got.size(); ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.offset) + ", " +
                         std::to_string(c.length) + ")");
            EXPECT_EQ(got[i], c.bytes);
        }
    }
    std::int64_t bytes(std::int64_t offset, std::int64_t length)
    {
        return GetParam().automatic ? resident_bytes(fd, offset, length)
                                    : resident_bytes_by(GetParam().way, fd, offset, length);
    }

    static std::string dir, path;
    int fd = -1;
};
std::string Residency::dir, Residency::path;

TEST_P(Residency, ExactlyThePagesRead)
{
    const std::int64_t huge = INT64_MAX;
    const std::vector<Case> cases = {
        {"the whole file", 0, S, 23 * P + 1000},
        {"the whole file and far more", 0, huge, 23 * P + 1000},
        {"the first page", 0, P, P},
        {"the first page and a byte", 0, P + 1, P},
        {"the first page but its first byte", 1, P - 1, P - 1},
        {"across the first boundary", P - 1, 2, 1},
        {"the second page", P, P, 0},
        {"the last byte before the run", 100 * P - 1, 1, 0},
        {"that byte and the run's first", 100 * P - 1, 2, 1},
        {"the run", 100 * P, 10 * P, 10 * P},
        {"the run to the end of the file", 100 * P, huge, 22 * P + 1000},
        {"into the run, over the gap", 100 * P + 7, 12 * P, 11 * P - 7},
        {"the gap", 110 * P, P, 0},
        {"the run's last page and on", 109 * P + 5, 3 * P, 2 * P - 5},
        {"ending one byte into the run's last page", 105 * P, 4 * P + 1, 4 * P + 1},
        {"the run across 1024", 1020 * P, 11 * P, 11 * P},
        {"into the run across 1024, past it", 1021 * P + 1, 20 * P, 10 * P - 1},
        {"the last, partial page", last_page * P, 1000, 1000},
        {"the last byte", S - 1, 1, 1},
        {"across the end of the file", last_page * P + 10, 5000, 990},
        {"the page before the last and past the end", (last_page - 1) * P, 3 * P, 1000},
        {"at the end of the file", S, 100, 0},
        {"far past the end", S + 10 * P, P, 0},
        {"nothing at the start", 0, 0, 0},
        {"nothing in the run", 100 * P + 3, 0, 0},
    };
    expect_answers(read_pages(), cases);
}

// Read in whole: every span is resident, the walk over several mappings
// included.
TEST_P(Residency, AllOfItOnceRead)
{
    std::vector<std::int64_t> pages;
    for (std::int64_t p = 0; p <= last_page; ++p)
        pages.push_back(p);
    expect_answers(pages, {
                              {"the whole file", 0, S, S},
                              {"from the second byte on", 1, INT64_MAX, S - 1},
                              {"a unit of 32 blocks of 64000 bytes", 3 * 2048000, 2048000, 2048000},
                              {"across the end", S - 5, 10, 5},
                          });
    // One page dropped near the end: every span over it lacks it.
    ASSERT_EQ(posix_fadvise(fd, 2000 * P, P, POSIX_FADV_DONTNEED), 0);
    pages.erase(pages.begin() + 2000);
    expect_answers(pages, {
                              {"the whole file but one page", 0, S, S - P},
                              {"from past the middle, over the page", 1500 * P + 1, S, S - 1500 * P - 1 - P},
                          });
}

TEST_P(Residency, RefusesANegativeSpanOrAClosedDescriptor)
{
    errno = 0;
    EXPECT_EQ(bytes(-1, 10), residency_unknown);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(bytes(0, -1), residency_unknown);
    const int closed = fd;
    close(fd);
    fd = -1;
    EXPECT_EQ(resident_bytes(closed, 0, 10), residency_unknown);
}

INSTANTIATE_TEST_SUITE_P(Ways, Residency,
                         ::testing::Values(Way{"cachestat", false, residency_way::cachestat},
                                           Way{"mincore", false, residency_way::mincore},
                                           Way{"chosen", true, residency_way::mincore},
                                           Way{"mincore_held", true, residency_way::mincore, true}),
                         [](const ::testing::TestParamInfo<Way> &info) { return std::string(info.param.name); });

// To one who neither owns the file nor may write it the kernel does not show
// its pages: mincore would say all of them are resident, and the answer is
// unknown instead; a read that must not wait still tells, page by page.
// A file of ten pages in dir.
std::string ten_pages(const std::string &dir)
{
    const std::string path = dir + "/f";
    std::ofstream(path) << std::string(static_cast<std::size_t>(10 * P), 'x');
    return path;
}

// The system's root (not root of a user namespace of its own) sees the
// pages of a file another user owns, on a read-only mount too (where it
// may not write the file): the answers are believed.
TEST(ResidencyForOthers, TheSystemsRootSeesThePagesOfAnyFile)
{
    std::ifstream map("/proc/self/uid_map");
    long long inside = -1, outside = -1, count = 0;
    if (geteuid() != 0 || !(map >> inside >> outside >> count) || inside != 0 || outside != 0 ||
        count != 4294967295ll)
        GTEST_SKIP() << "needs the system's root";
    const std::string dir = disk_dir();
    if (dir.empty())
        GTEST_SKIP() << "no disk-backed folder";
    const std::string path = ten_pages(dir);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_GE(resident_bytes_by(residency_way::mincore, fd, 0, 10 * P), 0);
    EXPECT_GE(resident_bytes(fd, 0, 10 * P), 0);
    close(fd);
    // The same file through a read-only bind mount, in a mount namespace
    // of a child's own.
    const std::string ro = dir + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    const Outcome o = run_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(3);
        const int in = open((ro + "/f").c_str(), O_RDONLY);
        if (in < 0 || faccessat(AT_FDCWD, (ro + "/f").c_str(), W_OK, AT_EACCESS) == 0)
            _exit(4);
        std::printf("%d\n", resident_bytes_by(residency_way::mincore, in, 0, 10 * P) >= 0 ? 1 : 0);
    });
    remove_tree(dir);
    if (o.status == 3 || under_emulator())
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.out, "1\n");
}

TEST(ResidencyForOthers, UnknownWhereTheKernelHidesThePages)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to take another user's identity";
    const std::string dir = disk_dir();
    if (dir.empty())
        GTEST_SKIP() << "no disk-backed folder";
    const std::string path = ten_pages(dir);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    // Page 2 read in may be pushed out again by others' work before the
    // probe looks: then the file is placed again and asked again.
    Outcome o;
    bool came_in = false, placed = false;
    for (int tries = 0; tries < 20; ++tries) {
        if (!evict(fd))
            break;
        placed = true;
        // A probe tells all the same: page 2 read in, page 8 not (the
        // descriptor reads no further ahead than it is asked).
        char byte;
        ASSERT_EQ(pread(fd, &byte, 1, 2 * P), 1);
        o = run_child([fd] {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            std::printf("%lld %lld %lld\n", static_cast<long long>(resident_bytes(fd, 0, 10 * P)),
                        static_cast<long long>(resident_bytes_by(residency_way::mincore, fd, 0, 10 * P)),
                        static_cast<long long>(resident_bytes_by(residency_way::cachestat, fd, 0, 10 * P)));
            const int in = resident_probe(fd, 2 * P + 100), out = resident_probe(fd, 8 * P),
                      past = resident_probe(fd, 20 * P);
            std::printf("%d %d %d\n", in, out, past);
        });
        // A probe that misses starts the read, and on a fast device the
        // page may arrive before the probe looks again: then it says 1,
        // and the page is there now.
        came_in = resident_bytes_by(residency_way::mincore, fd, 8 * P, P) == P;
        if (o.status != 0 || o.out.rfind("-1 -1 -1\n0 ", 0) != 0)
            break;
    }
    close(fd);
    remove_tree(dir);
    if (!placed)
        GTEST_SKIP() << "the file system keeps the file's pages";
    EXPECT_EQ(o.status, 0);
    // Under an emulator that does not pass reads that must not wait on,
    // the probe cannot say either.
    if (under_emulator() && o.out == "-1 -1 -1\n-1 -1 -1\n")
        return;
    if (came_in && o.out == "-1 -1 -1\n1 1 1\n")
        return;
    EXPECT_EQ(o.out, "-1 -1 -1\n1 0 1\n") << "page 2 in, page 8 out, past the end nothing to wait for";
}

TEST(ReadAhead, TheBackingDevicesWindow)
{
    const std::string dir = disk_dir();
    if (dir.empty())
        GTEST_SKIP() << "no disk-backed folder";
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::int64_t got = read_ahead_bytes(fd);
    close(fd);
    remove_tree(dir);
    std::ifstream bdi("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                      std::to_string(minor(st.st_dev)) + "/read_ahead_kb");
    std::int64_t kb = -1;
    if (!(bdi >> kb))
        GTEST_SKIP() << "no backing device of the file system's own number (a partition?); read_ahead_bytes "
                     << got;
    EXPECT_EQ(got, kb * 1024);
}

TEST(ReadAhead, NoneForMemoryOrAClosedDescriptor)
{
    EXPECT_EQ(read_ahead_bytes(-1), -1);
    struct statfs fs;
    if (statfs("/dev/shm", &fs) != 0 || !in_memory(fs))
        GTEST_SKIP() << "/dev/shm is no tmpfs here";
    const int fd = open("/dev/shm", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_ahead_bytes(fd), -1);
    close(fd);
}

}  // namespace
