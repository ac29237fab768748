// Where containers put the file: an overlay mount (a container's root) and a
// user namespace of the container's own, each made by the test in a child
// process of its own (root only; skipped elsewhere).  What the kernel says
// of a file's pages and of its device must be what it says of the file
// beneath the overlay, and root inside a namespace must not be taken to
// see another owner's pages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child.h"
#include "hooks.h"
#include "residency.h"

namespace {

const std::int64_t P = sysconf(_SC_PAGESIZE);

// A file of n bytes at path, on the disk; false where it cannot be written.
bool write_file(const std::string &path, std::size_t n)
{
    const std::string data = varied(n, 7);
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok = out >= 0 && write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                    fsync(out) == 0;
    if (out >= 0)
        close(out);
    return ok;
}

// Exits the child with status 2 and a message: the skip reasons below.
[[noreturn]] void cannot(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

class Containers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (mounts and user namespaces)";
        if (under_emulator())
            GTEST_SKIP() << "not under an emulator";
        dir = make_temp_dir("containers");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        if (!dir.empty())
            remove_tree(dir);
    }
    std::string dir;
};

TEST_F(Containers, AnOverlayFileHasThePagesAndTheDeviceOfTheFileBeneath)
{
    for (const char *sub : {"/lower", "/upper", "/work", "/merged"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
    const std::int64_t size = 4096 * P;
    ASSERT_TRUE(write_file(dir + "/lower/f", static_cast<std::size_t>(size)));
    const Outcome o = run_child([&] {
        // A mount namespace of the child's own: the overlay goes with it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            cannot("mount namespace");
        const std::string options = "lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
        if (mount("overlay", (dir + "/merged").c_str(), "overlay", 0, options.c_str()) != 0)
            cannot("overlay mount");
        const int below = open((dir + "/lower/f").c_str(), O_RDONLY);
        const int over = open((dir + "/merged/f").c_str(), O_RDONLY);
        if (below < 0 || over < 0)
            cannot("open");
        // Half the file read in through the overlay; whatever the kernel
        // takes back meanwhile, both names must say the same, once.
        if (!place_descriptor(below, static_cast<std::uint64_t>(size), 0))
            std::exit(3);
        // No read-ahead: what is read is what comes in, nothing still on
        // its way, which cachestat counts and mincore does not.
        if (posix_fadvise(over, 0, 0, POSIX_FADV_RANDOM) != 0)
            cannot("fadvise");
        char buffer[1 << 16];
        for (std::int64_t at = 0; at < size / 2; at += sizeof buffer)
            if (pread(over, buffer, sizeof buffer, at) <= 0)
                cannot("read");
        std::int64_t by_over = -2, by_below = -1;
        for (int tries = 0; tries < 10 && by_over != by_below; ++tries) {
            if (tries > 0)
                usleep(20000);
            by_over = resident_bytes(over, 0, size);
            by_below = resident_bytes(below, 0, size);
        }
        std::printf("resident %s, %lld of %lld\n", by_over == by_below ? "same" : "differs",
                    static_cast<long long>(by_over), static_cast<long long>(by_below));
        std::printf("read-ahead %s\n", read_ahead_bytes(over) == read_ahead_bytes(below) ? "same" : "differs");
        // The held way too: what the pass asks while it runs.
        residency_hold(over);
        by_over = -2;
        for (int tries = 0; tries < 10 && by_over != by_below; ++tries) {
            if (tries > 0)
                usleep(20000);
            by_over = resident_bytes(over, 0, size);
            by_below = resident_bytes(below, 0, size);
        }
        residency_release();
        std::printf("held %s, some %s\n", by_over == by_below ? "same" : "differs", by_below > 0 ? "yes" : "no");
        umount((dir + "/merged").c_str());
    });
    if (o.status == 2)
        GTEST_SKIP() << "no overlay here: " << o.err;
    if (o.status == 3)
        GTEST_SKIP() << "the file system keeps the file's pages";
    ASSERT_EQ(o.status, 0) << o;
    EXPECT_NE(o.out.find("resident same,"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("read-ahead same"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("held same, some yes"), std::string::npos) << o.out;
}

TEST_F(Containers, RootOfAUserNamespaceSeesNoPagesOfAFileItDoesNotOwn)
{
    const std::string path = dir + "/f";
    ASSERT_TRUE(write_file(path, static_cast<std::size_t>(64 * P)));
    // An owner the namespace below does not map, and no write permission.
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const Outcome o = run_child([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            cannot("open");
        // Root maps to root alone: the file's owner is nobody here.
        if (unshare(CLONE_NEWUSER) != 0)
            cannot("user namespace");
        const int map = open("/proc/self/uid_map", O_WRONLY);
        if (map < 0 || write(map, "0 0 1\n", 6) != 6)
            cannot("uid_map");
        close(map);
        errno = 0;
        const std::int64_t by_mincore = resident_bytes_by(residency_way::mincore, fd, 0, 64 * P);
        std::printf("mincore %lld errno %s\n", static_cast<long long>(by_mincore),
                    errno == EPERM ? "EPERM" : std::strerror(errno));
    });
    if (o.status == 2)
        GTEST_SKIP() << "no user namespace here: " << o.err;
    ASSERT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.out, "mincore -1 errno EPERM\n");
}

}  // namespace
