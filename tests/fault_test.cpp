// The tool under injected faults: failing and interrupted reads, short
// reads, a failing open or allocation, a file that changes size after its
// length was taken, and a reader that goes away.  Each test first checks the
// shim's log, so that none can pass by injecting nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "reference.h"

namespace {

const std::string tool = FILECRC_EXE;
const std::string shim = FAULTSHIM_PATH;

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef FILECRC_SANITIZED
        // The shim is preloaded ahead of the address sanitizer's runtime,
        // which allows that only when asked; allocation stays the runtime's.
        const char *old = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(old ? old : "") + ":verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
        dir = make_temp_dir("faults");
        log = dir + "/log";
    }
    void TearDown() override { remove_tree(dir); }

    std::string file(const std::string &contents)
    {
        const std::string path = dir + "/f";
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    Outcome run(std::vector<std::string> args, std::vector<std::string> env, bool pty = false,
                const std::string &first = tool, int cpus = 0, const std::string &stdout_path = "",
                int uid = -1)
    {
        Launch l = launch(std::move(args), std::move(env), first);
        l.cpus = cpus;
        l.uid = uid;
        l.stdout_path = stdout_path;
        l.pty = pty;
        return run_program(l);
    }
    // The tool (named first) on args through the shim, its environment env
    // and the log, a fresh log.
    Launch launch(std::vector<std::string> args, std::vector<std::string> env, const std::string &first = tool)
    {
        std::remove(log.c_str());
        Launch l;
        l.exe = tool;
        l.timeout_seconds = timeout_seconds;
        args.insert(args.begin(), first);
        l.argv = args;
        env.push_back("FAULT_LOG=" + log);
        l.env = env;
        l.preload = {shim};
        return l;
    }

    // The lines of the shim's log that are line (newline included).
    int logged_lines(const std::string &line)
    {
        const std::string logged = injected();
        int n = 0;
        for (std::size_t at = 0; (at = logged.find(line, at)) != std::string::npos; at += line.size())
            ++n;
        return n;
    }

    std::string injected()
    {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir, log;
    int timeout_seconds = 30;
};

TEST_F(Faults, ReadFailsAtOnce)
{
    const std::string path = file(counting(320000));
    for (const char *width : {"-q", "-s"}) {
        Outcome o = run({width, path}, {"FAULT_READ_FAIL_AT=1"});
        ASSERT_EQ(injected(), "read 1 EIO\n");
        expect(o, 1, "", "");
    }
}

// Five reads of 64000 bytes, then the one that finds the end: a failure at
// any of them leaves the lines of the reads before it and no result.
TEST_F(Faults, ReadFailsAfterSomeBlocks)
{
    const std::string path = file(counting(320000));
    const char *const lines[] = {" 20.0%", " 40.0%", " 60.0%", " 80.0%", "100.0%"};
    for (int at : {4, 5, 6}) {
        std::string redirected, terminal;
        for (int k = 0; k < at - 1; ++k) {
            redirected += std::string(lines[k]) + "\n";
            terminal += std::string(lines[k]) + "\r";
        }
        const std::string fault = "FAULT_READ_FAIL_AT=" + std::to_string(at);
        const std::string logged = "read " + std::to_string(at) + " EIO\n";
        Outcome o = run({"-v", path}, {fault});
        ASSERT_EQ(injected(), logged);
        expect(o, 1, redirected, "");
        o = run({"-v", path}, {fault}, true);
        ASSERT_EQ(injected(), logged);
        expect(o, 1, terminal + "\n", "");
    }
}

TEST_F(Faults, InterruptedAndShortReadsChangeNothing)
{
    const std::string contents = counting(1000003);
    const std::string path = file(contents);
    for (bool shortcrc : {false, true}) {
        const std::string want = expected_output(contents, shortcrc, false);
        const std::string width = shortcrc ? "-s" : "-q";
        for (const char *seed : {"FAULT_SEED=1", "FAULT_SEED=2", "FAULT_SEED=3"}) {
            Outcome o = run({width, path}, {"FAULT_READ_EINTR=40", seed});
            ASSERT_NE(injected().find("read EINTR\n"), std::string::npos);
            expect(o, 0, want, "");
            o = run({width, path}, {"FAULT_READ_SHORT=1", seed});
            ASSERT_NE(injected().find("read short"), std::string::npos);
            expect(o, 0, want, "");
        }
    }
    // Interruptions leave the reads as they were, so the display is the same.
    Outcome clean = run({"-v", path}, {});
    Outcome o = run({"-v", path}, {"FAULT_READ_EINTR=50"});
    ASSERT_NE(injected().find("read EINTR\n"), std::string::npos);
    expect(o, 0, clean.out, "");
}

TEST_F(Faults, ReadBufferCannotBeHad)
{
#ifdef FILECRC_SANITIZED
    GTEST_SKIP() << "allocation is the sanitizer's; the shim leaves it alone";
#endif
    const std::string path = file("abc");
    // A block of 64000 bytes with room to start it on a page boundary.
    const std::string size = std::to_string(64000 + sysconf(_SC_PAGESIZE) - 1);
    Outcome o = run({path}, {"FAULT_MALLOC_FAIL_SIZE=" + size});
    ASSERT_EQ(injected(), "malloc " + size + " null\n");
    expect(o, 1, "", "filecrc: Memory allocate error\n");
}

// Whichever allocation is refused, the tool's or the C library's, the one
// at start-up or the pass's (its slots, its buffers, the group files' text):
// the right result, or the message and status 1, never a crash or another
// result.  Each of the run's allocations in turn, to the first run that
// makes no more than that.
TEST_F(Faults, AnAllocationRefusedAnywhereIsTheResultOrTheMessage)
{
#ifdef FILECRC_SANITIZED
    GTEST_SKIP() << "allocation is the sanitizer's; the shim leaves it alone";
#endif
    const std::string contents = varied(375 * 64000 + 99, 8);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, false, false);
    int runs = 0;
    for (int k = 1; k < 1000; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        const Outcome o = run({path}, {"FAULT_MALLOC_FAIL_AT=" + std::to_string(k)});
        if (injected().find(" null\n") == std::string::npos) {
            expect(o, 0, want, "");
            break;
        }
        ++runs;
        if (o.status == 0) {
            expect(o, 0, want, "");
        } else {
            // Only the copy of the program's name comes before the name.
            const std::string name = o.err.rfind("(null)", 0) == 0 ? "(null)" : "filecrc";
            expect(o, 1, "", name + ": Memory allocate error\n");
        }
    }
    EXPECT_GT(runs, 8);
}

TEST_F(Faults, OpenFailsSilently)
{
    const std::string path = file("abc");
    for (int err : {13 /* EACCES */, 24 /* EMFILE */, 23 /* ENFILE */}) {
        Outcome o = run({"-v", path}, {"FAULT_OPEN_ERRNO=" + std::to_string(err)});
        ASSERT_EQ(injected(), "open " + path + " errno " + std::to_string(err) + "\n");
        expect(o, 1, "", "");
    }
}

// Between the tool's stat and its open the name comes to mean something
// else: nothing is read, nothing written, and the tool does not hang.
TEST_F(Faults, FileReplacedBetweenStatAndOpen)
{
    for (const char *with : {"fifo", "zero", "dir"}) {
        const std::string path = file("abc");
        Outcome o = run({"-v", path}, {std::string("FAULT_REPLACE_ON_OPEN=") + with});
        ASSERT_EQ(injected(), "open " + path + " replaced by " + with + "\n");
        expect(o, 1, "", "");
        remove_tree(path);
    }
}

// Lost output is a failure even where the result line got through.
TEST_F(Faults, OutputLostInAProgressLineOrAtTheClose)
{
    const std::string path = file("abc");
    Outcome o = run({"-v", path}, {"FAULT_FLUSH_STDOUT_FAIL=1"});
    ASSERT_EQ(injected(), "fflush stdout to /dev/full\n");
    expect(o, 1, "ba4317bf\n", "filecrc: Cannot write to standard output\n");

    o = run({path}, {"FAULT_CLOSE_STDOUT_ERRNO=5"});
    ASSERT_EQ(injected(), "close 1 errno 5\n");
    expect(o, 1, "ba4317bf\n", "filecrc: Cannot write to standard output\n");
}

// The program's name is copied twice at start-up; before the first copy
// there is no name to show.
TEST_F(Faults, NameCannotBeCopied)
{
#ifdef FILECRC_SANITIZED
    GTEST_SKIP() << "allocation is the sanitizer's; the shim leaves it alone";
#endif
    const std::string name = "a-name-of-a-length-no-other-block-has";
    const std::string size = std::to_string(name.size() + 1);
    const std::string path = file("abc");
    for (const char *nth : {"1", "2"}) {
        Outcome o = run({path}, {"FAULT_MALLOC_FAIL_SIZE=" + size, std::string("FAULT_MALLOC_FAIL_NTH=") + nth},
                        false, "/x/" + name);
        ASSERT_EQ(injected(), "malloc " + size + " null\n");
        expect(o, 1, "", (nth[0] == '1' ? std::string("(null)") : name) + ": Memory allocate error\n");
    }
}

// The length prefix is the one stat gave; the bytes are the ones read.
TEST_F(Faults, FileChangesSizeAfterItsLengthWasTaken)
{
    const std::string contents = counting(200000);
    std::string path = file(contents);
    Outcome o = run({"-v", path}, {"FAULT_RESIZE_ON_OPEN=100000"});
    ASSERT_EQ(injected(), "open " + path + " resized to 100000\n");
    expect(o, 0,
           " 32.0%\n 50.0%\n" +
               result_line(false, ref_more(false, contents.substr(0, 100000), ref_prefix(false, 200000))),
           "");

    path = file(contents.substr(0, 100000));
    o = run({"-sv", path}, {"FAULT_RESIZE_ON_OPEN=200000"});
    ASSERT_EQ(injected(), "open " + path + " resized to 200000\n");
    const std::string grown = contents.substr(0, 100000) + std::string(100000, '\0');
    expect(o, 0,
           " 64.0%\n100.0%\n100.0%\n100.0%\n" +
               result_line(true, ref_more(true, grown, ref_prefix(true, 100000))),
           "");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Large files, whose whole blocks the tool reads on several threads with
// pread: 375 blocks of 64000 bytes, in units of 32 blocks.
const std::uint64_t large = 375 * 64000;


// The parallel pass on several CPUs, wherever the file is (on one CPU, see
// Faults.OneCPUAndTheFileOnDisk).
class ParallelFaults : public Faults, public ::testing::WithParamInterface<placing> {
protected:
    void SetUp() override
    {
        if (allowed_cpus() < 2)
            GTEST_SKIP() << "the parallel pass needs two CPUs";
        Faults::SetUp();
        if (GetParam() == in_memory && !threads_for_a_file_in_memory())
            GTEST_SKIP() << "the tool counts one CPU here (a CPU quota): a file in memory it reads on one thread";
    }
    // Whether the tool starts threads for a large file in memory: not where
    // a CPU quota leaves it one CPU's worth of time, whatever the mask.
    // Asked of the tool once.
    bool threads_for_a_file_in_memory()
    {
        static int starts = -1;
        if (starts < 0) {
            const std::string path = file(varied(large));
            place();
            Faults::run({path}, {"FAULT_THREADS_LOG=1"});
            starts = injected().find("pthread_create\n") != std::string::npos ? 1 : 0;
            unpin();
            std::remove(path.c_str());
        }
        return starts == 1;
    }
    void TearDown() override
    {
        unpin();
        Faults::TearDown();
    }

    Outcome run(std::vector<std::string> args, std::vector<std::string> env, bool pty = false,
                const std::string &first = tool, int cpus = 0)
    {
        place();
        return Faults::run(std::move(args), std::move(env), pty, first, cpus);
    }
    // Why the tool cannot be run without /proc here, or "".
    std::string cannot_unmount_proc()
    {
        if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || under_emulator())
            return "needs root and unshare, to unmount /proc in a mount namespace of its own";
#ifdef FILECRC_SANITIZED
        return "a sanitizer's runtime reads /proc itself, and says so where there is none";
#endif
        return "";
    }
    // The tool on args in a mount namespace of its own with /proc unmounted,
    // the shim in the tool alone, its environment env, bounded at timeout
    // seconds.
    Outcome run_without_proc(std::vector<std::string> args, std::vector<std::string> env, int timeout)
    {
        std::remove(log.c_str());
        Launch l;
        l.exe = "/usr/bin/unshare";
        l.argv = {"unshare", "-m", "sh", "-c",
                  "umount -l /proc && [ ! -e /proc/self ] && export LD_PRELOAD=\"$SHIM\" && exec \"$0\" \"$@\"",
                  tool};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        env.push_back("FAULT_LOG=" + log);
        env.push_back("SHIM=" + shim);
        l.env = env;
        l.timeout_seconds = timeout;
        return run_program(l);
    }
    // The same with standard output to a file.
    Outcome run_to(std::vector<std::string> args, std::vector<std::string> env, const std::string &out)
    {
        place();
        return Faults::run(std::move(args), std::move(env), false, tool, 0, out);
    }
    // In memory: the file's pages locked there for the run, so that other
    // work that fills the page cache cannot take them; pinned says whether
    // they could be (else the run meets whatever the cache holds).
    void place()
    {
        unpin();
        const std::string path = dir + "/f";
        if (GetParam() == in_memory) {
            pinned = pin(path);
            return;
        }
        struct stat st;
        const std::uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        // Half in memory: where other work takes the first half back as it
        // is read in, less of it is there, which nothing asserted depends on.
        if (!place_file(path, GetParam() == on_disk ? 0 : size / 2) && !place_file(path))
            ADD_FAILURE() << "the file's pages stay in memory";
    }
    bool pin(const std::string &path)
    {
        const int fd = open(path.c_str(), O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        const auto length = static_cast<std::size_t>(st.st_size);
        void *map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED)
            return false;
        pin_map = map;
        pin_length = length;
        return mlock(map, length) == 0;
    }
    void unpin()
    {
        if (pin_map)
            munmap(pin_map, pin_length);
        pin_map = nullptr;
        pinned = false;
    }

    bool pinned = false;
    void *pin_map = nullptr;
    std::size_t pin_length = 0;
};

INSTANTIATE_TEST_SUITE_P(Placed, ParallelFaults, ::testing::Values(in_memory, on_disk, half_in_memory),
                         [](const ::testing::TestParamInfo<placing> &info) {
                             return std::string(placing_name(info.param));
                         });

// On one CPU a large file not in memory is read behind the front on two
// threads: a failing read stops it at the block before, interrupted and
// short reads change nothing.
TEST_F(Faults, OneCPUAndTheFileOnDisk)
{
    const std::string contents = varied(large + 12345, 3);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, false, true);
    const struct {
        const char *fault, *logged;
    } faults[] = {{"FAULT_PREAD_SHORT=1", "pread short\n"}, {"FAULT_PREAD_EINTR=40", "pread EINTR\n"}};
    for (const auto &f : faults) {
        SCOPED_TRACE(f.fault);
        if (!place_file(path))
            GTEST_SKIP() << "this file system keeps the file in memory";
        const Outcome o = run({"-v", path}, {f.fault, "FAULT_SEED=1"}, false, tool, 1);
        ASSERT_NE(injected().find(f.logged), std::string::npos);
        expect(o, 0, want, "");
    }
    for (std::uint64_t block : {0, 100, 374}) {
        const std::string offset = std::to_string(block * 64000);
        SCOPED_TRACE("block " + std::to_string(block));
        ASSERT_TRUE(place_file(path));
        const Outcome o = run({"-v", path}, {"FAULT_PREAD_FAIL_AT=" + offset}, false, tool, 1);
        ASSERT_NE(injected().find("pread " + offset + " EIO\n"), std::string::npos);
        expect(o, 1, progress_lines(contents.size(), block * 64000, false), "");
    }
}

TEST_P(ParallelFaults, PreadFailsInTheFirstAMiddleAndTheLastUnit)
{
    const std::string path = file(varied(large));
    for (std::uint64_t block : {0, 100, 374}) {
        const std::string offset = std::to_string(block * 64000);
        SCOPED_TRACE("block " + std::to_string(block));
        Outcome o = run({"-v", path}, {"FAULT_PREAD_FAIL_AT=" + offset});
        // The front may meet the fault first, where it reads ahead itself.
        ASSERT_NE(injected().find("pread " + offset + " EIO\n"), std::string::npos);
        expect(o, 1, progress_lines(large, block * 64000, false), "");
    }
    Outcome o = run({"-sv", path}, {"FAULT_PREAD_FAIL_AT=6400000"}, true);
    ASSERT_EQ(injected(), "pread 6400000 EIO\n");
    expect(o, 1, progress_lines(large, 6400000, true), "");
}

TEST_P(ParallelFaults, InterruptedAndShortPreadsAndMissingThreadsChangeNothing)
{
    const std::string contents = varied(large + 12345);
    const std::string path = file(contents);
    for (bool shortcrc : {false, true}) {
        const std::string want =
            expected_output(contents, shortcrc, true);
        const std::string verbose = shortcrc ? "-sv" : "-v";
        for (const char *seed : {"FAULT_SEED=1", "FAULT_SEED=2"}) {
            Outcome o = run({verbose, path}, {"FAULT_PREAD_SHORT=1", seed});
            ASSERT_NE(injected().find("pread short\n"), std::string::npos);
            expect(o, 0, want, "");
            o = run({verbose, path}, {"FAULT_PREAD_EINTR=40", seed});
            ASSERT_NE(injected().find("pread EINTR\n"), std::string::npos);
            expect(o, 0, want, "");
        }
        // No thread beside the tool's own, or one where it would start more.
        // As many as it starts here: a thread for each CPU, 4 MiB each, and
        // the CPUs it counts may be fewer than the mask's (a CPU quota).
        Outcome o = run({verbose, path}, {"FAULT_THREADS_LOG=1"});
        expect(o, 0, want, "");
        const int more = logged_lines("pthread_create\n");
        for (int threads = 0; threads < more && threads < 2; ++threads) {
            o = run({verbose, path}, {"FAULT_THREADS=" + std::to_string(threads)});
            ASSERT_NE(injected().find("pthread_create EAGAIN\n"), std::string::npos);
            expect(o, 0, want, "");
        }
        // Read buffers that cannot be had: the first is the sequential
        // pass's own, the threads' come after it.  Fewer threads, or none
        // and the sequential pass alone.  (Where the tool starts no thread,
        // it takes no buffer for one.)
        const std::string size = std::to_string(64000 + sysconf(_SC_PAGESIZE) - 1);
        for (const char *from : {"2", "3"}) {
            if (more == 0)
                break;
#ifdef FILECRC_SANITIZED
            break;  // allocation is the sanitizer's; the shim leaves it alone
#endif
            Outcome o = run({verbose, path},
                            {"FAULT_MALLOC_FAIL_SIZE=" + size, std::string("FAULT_MALLOC_FAIL_FROM=") + from});
            ASSERT_NE(injected().find("malloc " + size + " null\n"), std::string::npos);
            expect(o, 0, want, "");
        }
    }
}

// Each percentage is written once its block and every block before it have
// been read, as one thread reading in order writes them: while block 5 is
// being read, the lines of blocks 0 to 4 are out.
TEST_P(ParallelFaults, ProgressAppearsAsTheBlocksAreRead)
{
    const std::string contents = varied(large);
    const std::string path = file(contents);
    const std::string out = dir + "/out";
    std::ofstream(out).flush();
    Outcome o = run_to({"-v", path}, {"FAULT_PREAD_DELAY_AT=320000:100", "FAULT_STDOUT_AT_PREAD=320000"}, out);
    ASSERT_EQ(injected(), "pread 320000 delayed 100 ms\npread 320000 stdout 35\n");
    expect(o, 0, "", "");
    std::ifstream in(out);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), expected_output(contents, false, true));
}

// Wherever the file is, the threads share the reading: more than one reads.
TEST_P(ParallelFaults, SeveralThreadsRead)
{
    const std::string path = file(varied(large));
    // The first unit lags, so that its thread cannot take them all.
    Outcome o = run({path}, {"FAULT_PREAD_THREADS=1", "FAULT_PREAD_DELAY_AT=0:100"});
    const std::string log = injected();
    EXPECT_EQ(o.status, 0) << o;
    std::size_t threads = 0;
    for (std::size_t at = 0; (at = log.find("pread thread\n", at)) != std::string::npos; at += 1)
        ++threads;
    EXPECT_GE(threads, 2u) << log;
}

// Whether the file lies on an overlay is asked once for the file the pass
// reads, not at each piece's question: on FUSE or a network share each
// fstatfs is a round trip to the server.  A few more on one CPU, where the
// look whether the file is in memory asks at each of its probes before the
// pass begins; asked at each question, it was one a piece.
TEST_P(ParallelFaults, TheFileSystemIsAskedOnceNotAtEachPiece)
{
    const std::string contents = varied(large, 5);
    const std::string path = file(contents);
    for (int cpus : {1, 2, 0}) {
        SCOPED_TRACE(cpus);
        place();
        // Pieces of 256 KiB: 92 of them, each asked about once.
        const Outcome o =
            Faults::run({path}, {"FAULT_STATFS_LOG=1", "FAULT_READ_AHEAD_KB=128"}, false, tool, cpus);
        expect(o, 0, expected_output(contents, false, false), "");
        EXPECT_LE(logged_lines("fstatfs\n"), 10) << injected();
        // And the file's status once a question, not twice: fewer than
        // one and a half a piece, with the units' checks and the choice's
        // probes (twice a question: over 200).
        EXPECT_LE(logged_lines("fstat\n"), 92 * 3 / 2);
    }
}

// Where the front reads ahead itself (a device that reads far ahead), it
// sends what it reads to /dev/null; a file that cannot be sent is spliced
// there through a pipe, or where that is refused too read into a buffer,
// and a send that fails leaves the reading to the threads.  Neither changes
// what the tool writes.  A file in memory it does not read at all (where
// its pages could be held there: else the front may rightly read what
// other work took).
TEST_P(ParallelFaults, FrontThatCannotSendChangesNothing)
{
    const std::string contents = varied(large + 4321);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, false, true);
    // A device that reads ahead far, whatever this one does: the front
    // reads the file itself.
    const std::string far = "FAULT_READ_AHEAD_KB=4096";
    Outcome o = run({"-v", path}, {far, "FAULT_SENDFILE_LOG=1"});
    expect(o, 0, want, "");
    if (GetParam() == in_memory) {
        if (pinned) {
            EXPECT_EQ(injected().find("sendfile"), std::string::npos) << "the front read a file in memory";
        }
        return;
    }
    ASSERT_NE(injected().find("sendfile\n"), std::string::npos);
    // Refused as a file that cannot be sent or by a syscall filter, the
    // front splices through a pipe from there on, or where splice is
    // refused too, reads into its buffer (64 KiB at a time); another error
    // it leaves to the copies, and reads no more.
    // A pipe that cannot be drained to the sink is dropped for the buffer:
    // what is left in it must not fill it and stop the front.
    const struct {
        int sendfile_err, splice_err, drain_err;
        bool spliced, buffered;
    } cases[] = {{EINVAL, 0, 0, true, false},      {ENOSYS, 0, 0, true, false},     {EPERM, 0, 0, true, false},
                 {EIO, 0, 0, false, false},        {EPERM, EPERM, 0, false, true},  {ENOSYS, ENOSYS, 0, false, true},
                 {EINVAL, EINVAL, 0, false, true}, {EPERM, EIO, 0, false, false},   {EPERM, 0, EIO, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("sendfile errno " + std::to_string(c.sendfile_err) + ", splice errno " +
                     std::to_string(c.splice_err) + ", drain errno " + std::to_string(c.drain_err));
        std::vector<std::string> env = {far, "FAULT_SENDFILE_ERRNO=" + std::to_string(c.sendfile_err),
                                        "FAULT_READ_LOG=1", "FAULT_SENDFILE_LOG=2"};
        if (c.splice_err)
            env.push_back("FAULT_SPLICE_ERRNO=" + std::to_string(c.splice_err));
        if (c.drain_err)
            env.push_back("FAULT_SPLICE_DRAIN_ERRNO=" + std::to_string(c.drain_err));
        o = run({"-v", path}, env);
        const std::string logged = injected();
        ASSERT_NE(logged.find("sendfile errno " + std::to_string(c.sendfile_err) + "\n"), std::string::npos);
        expect(o, 0, want, "");
        std::istringstream lines(logged);
        long long buffered = 0, spliced = 0;
        for (std::string line; std::getline(lines, line);) {
            long long at = 0, n = 0, got = 0;
            if (std::sscanf(line.c_str(), "pread %lld %lld", &at, &n) == 2 && n == 65536)
                buffered += n;
            else if (std::sscanf(line.c_str(), "splice %lld %lld %lld", &at, &n, &got) == 3 && got > 0)
                spliced += got;
        }
        if (c.drain_err) {
            EXPECT_NE(logged.find("splice drain errno " + std::to_string(c.drain_err) + "\n"), std::string::npos);
        }
        EXPECT_EQ(spliced > 0, c.spliced) << spliced;
        EXPECT_EQ(buffered > 0, c.buffered) << buffered;
    }
}

// What the tool opens, counted: a file read the serial way, nothing but
// itself (no group's files, no device's setting); a large one out of
// memory, itself once, and behind a front that reads the file itself one
// more descriptor of it and the sink it sends to, behind one that asks
// nothing more.  What else is opened is the system's, under /proc and /sys.
TEST_F(Faults, WhatTheToolOpensItOpensOnce)
{
    const std::string small = dir + "/small", path = dir + "/f";
    const std::string small_contents = varied(1 << 20), contents = varied(large + 77, 2);
    std::ofstream(small, std::ios::binary) << small_contents;
    std::ofstream(path, std::ios::binary) << contents;
    Outcome o = run({small}, {"FAULT_OPEN_LOG=1"});
    expect(o, 0, expected_output(small_contents, false, false), "");
    EXPECT_EQ(injected(), "opened " + small + "\n");
    const struct {
        const char *read_ahead;
        int again, sinks;
    } fronts[] = {{"FAULT_READ_AHEAD_KB=128", 0, 0}, {"FAULT_READ_AHEAD_KB=4096", 1, 1}};
    for (const auto &f : fronts) {
        SCOPED_TRACE(f.read_ahead);
        if (!place_file(path))
            GTEST_SKIP() << "this file system keeps the file in memory";
        o = run({path}, {"FAULT_OPEN_LOG=1", f.read_ahead});
        expect(o, 0, expected_output(contents, false, false), "");
        std::istringstream lines(injected());
        int itself = 0, again = 0, sinks = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("opened ", 0) != 0)
                continue;
            const std::string opened = line.substr(7);
            if (opened == path)
                ++itself;
            else if (opened.rfind("/proc/self/fd/", 0) == 0)
                ++again;
            else if (opened == "/dev/null")
                ++sinks;
            else
                EXPECT_TRUE(opened.rfind("/proc/", 0) == 0 || opened.rfind("/sys/", 0) == 0) << opened;
        }
        EXPECT_EQ(itself, 1);
        EXPECT_EQ(again, f.again);
        EXPECT_EQ(sinks, f.sinks);
    }
}

// A front that reads the file itself goes on reading every piece once it
// has begun, those already in memory too (one that skips is taken by the
// kernel for a reader at random, and its read-ahead shrinks): of a file
// whose start is out of memory, its middle in, what it sends covers the
// file from its start to its end, each byte once, in file order.  Where
// others' work takes the middle out meanwhile, the same holds.
TEST_F(Faults, AFrontThatReadsTheFileSkipsNoPieceInMemory)
{
    const std::string path = dir + "/f";
    const std::size_t size = 48u << 20;
    const std::string contents = varied(size, 4);
    std::ofstream(path, std::ios::binary) << contents;
    if (!place_file(path))
        GTEST_SKIP() << "this file system keeps the file in memory";
    {
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string middle(16u << 20, '\0');
        ASSERT_EQ(pread(fd, &middle[0], middle.size(), 16 << 20), static_cast<ssize_t>(middle.size()));
        close(fd);
    }
    const Outcome o = run({path}, {"FAULT_READ_AHEAD_KB=4096", "FAULT_SENDFILE_LOG=2"});
    expect(o, 0, expected_output(contents, false, false), "");
    std::istringstream lines(injected());
    long long at = 0, count = 0, sent = 0, next = 0;
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::sscanf(line.c_str(), "sendfile %lld %lld %lld", &at, &count, &sent) != 3)
            continue;
        ASSERT_EQ(at, next) << "call " << calls;
        ASSERT_GT(sent, 0) << "call " << calls;
        next = at + sent;
        ++calls;
    }
    EXPECT_GT(calls, 0);
    EXPECT_EQ(next, static_cast<long long>(size));
}

// What the pass brought into the page cache itself goes to the inactive
// list, where cat's pages lie after one read (the front's and the copies'
// reads marked it in use twice, which puts it on the active list, ahead of
// what others cached): 2 MiB chunks wholly out of memory before, each once
// it has been copied, in file order, the last to the file's end; none where
// another process had pages (held here by a locked mapping).  Behind either
// kind of front.  A chunk the kernel has taken back in part is left alone,
// for it would be read again to be moved; and a kernel that refuses the
// move is asked once, and the tool writes the same.
TEST_F(Faults, WhatThePassBroughtInGoesToTheInactiveList)
{
    // The part of a block at the end lies in the last chunk of whole blocks.
    const std::int64_t mib = 1 << 20, size = 40 * mib - 10000, all = size / 64000 * 64000;
    const std::string contents = varied(static_cast<std::size_t>(size), 7);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, false, false);
    if (!place_file(path))
        GTEST_SKIP() << "this file system keeps the file in memory";
    const std::int64_t held_from = 16 * mib, held_to = 24 * mib;
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void *map = mmap(nullptr, static_cast<std::size_t>(held_to - held_from), PROT_READ, MAP_SHARED, fd, held_from);
    ASSERT_NE(map, MAP_FAILED);
    (void)mlock(map, static_cast<std::size_t>(held_to - held_from));
    for (std::int64_t b = 0; b < held_to - held_from; b += 4096)
        (void)static_cast<volatile const char *>(map)[b];
    // Where each chunk cooled starts; each 2 MiB long, the last but one
    // that ends at the file's end.
    const auto cooled = [&]() {
        std::vector<long long> at;
        std::istringstream lines(injected());
        for (std::string line; std::getline(lines, line);) {
            long long from = 0, length = 0;
            if (std::sscanf(line.c_str(), "cool %lld %lld", &from, &length) == 2) {
                EXPECT_EQ(line.find("early"), std::string::npos) << "before it was copied: " << line;
                if (length != 2 * mib) {
                    EXPECT_EQ(from + length, (size + 4095) / 4096 * 4096) << line;
                }
                at.push_back(from);
            }
        }
        return at;
    };
    for (const char *front : {"FAULT_READ_AHEAD_KB=128", "FAULT_READ_AHEAD_KB=4096"}) {
        SCOPED_TRACE(front);
        (void)place_file(path);
        expect(run({path}, {front, "FAULT_COOL_LOG=1"}), 0, want, "");
        const std::vector<long long> at = cooled();
        EXPECT_FALSE(at.empty()) << injected();
        long long last = -1;
        for (long long a : at) {
            EXPECT_EQ(a % (2 * mib), 0) << a;
            EXPECT_GT(a, last) << "in file order, once";
            EXPECT_LT(a, all) << a;
            EXPECT_TRUE(a + 2 * mib <= held_from || a >= held_to) << "another's pages at " << a;
            last = a;
        }
        // The last chunk too, which the chunk before it shows was kept.
        const long long last_chunk = (all - 1) / (2 * mib) * (2 * mib);
        if (std::find(at.begin(), at.end(), last_chunk - 2 * mib) != at.end()) {
            EXPECT_EQ(at.back(), last_chunk) << injected();
        }
    }
    // Refused (a kernel without MADV_COLD): asked once.
    (void)place_file(path);
    expect(run({path}, {"FAULT_READ_AHEAD_KB=4096", "FAULT_COOL_LOG=1", "FAULT_COOL_ERRNO=22"}), 0, want, "");
    EXPECT_EQ(logged_lines("cool errno 22\n"), 1);
    EXPECT_EQ(cooled().size(), 1u) << injected();
    // Every chunk found gone in part once read: none cooled.
    (void)place_file(path);
    expect(run({path}, {"FAULT_READ_AHEAD_KB=4096", "FAULT_COOL_LOG=1", "FAULT_GONE_AFTER_READ=1"}), 0, want, "");
    if (injected().find("cachestat answers\n") != std::string::npos) {
        EXPECT_TRUE(cooled().empty()) << injected();
    }
    munmap(map, static_cast<std::size_t>(held_to - held_from));
    close(fd);
    // A file whose last part of a block starts a chunk of its own: nothing
    // is moved past the chunks of whole blocks.
    const std::string longer = varied(static_cast<std::size_t>(40 * mib + 1234), 8);
    const std::string other = file(longer);
    (void)place_file(other);
    expect(run({other}, {"FAULT_READ_AHEAD_KB=4096", "FAULT_COOL_LOG=1"}), 0, expected_output(longer, false, false), "");
    for (long long a : cooled())
        EXPECT_LT(a, (40 * mib + 1234) / 64000 * 64000) << a;
}

// The front that asks, on a device that reads ahead 128 KiB, of a file out
// of memory: one request a piece of twice the window, in file order, to the
// file's end, as cat's reads; and before each request past the first few,
// a wait for the one asked a depth of pieces before it (8 at first, for the
// first window of waits; never more than 64), so that no more than that
// are in flight.
TEST_F(Faults, TheAskingFrontKeepsItsRequestsWithinItsDepth)
{
    const std::string contents = varied(large + 4321, 6);
    const std::string path = file(contents);
    if (!place_file(path))
        GTEST_SKIP() << "this file system keeps the file in memory";
    const Outcome o = run({path}, {"FAULT_READ_AHEAD_KB=128", "FAULT_ASK_LOG=1"});
    expect(o, 0, expected_output(contents, false, false), "");
    std::istringstream lines(injected());
    const long long piece = 256 << 10;
    long long next = 0, waited = -1;
    int requests = 0;
    for (std::string line; std::getline(lines, line);) {
        long long at = 0, length = 0;
        if (std::sscanf(line.c_str(), "wait %lld", &at) == 1) {
            waited = at / piece;
        } else if (std::sscanf(line.c_str(), "willneed %lld %lld", &at, &length) == 2) {
            const long long k = at / piece;
            SCOPED_TRACE("request " + std::to_string(requests) + " at piece " + std::to_string(k));
            ASSERT_EQ(at, next);
            ASSERT_EQ(length, std::min<long long>(piece, static_cast<long long>(contents.size()) - at));
            next = at + length;
            if (k >= 8) {
                ASSERT_GE(waited, k - (k < 24 ? 8 : 64));
            }
            ++requests;
            waited = -1;
        }
    }
    EXPECT_EQ(next, static_cast<long long>(contents.size()));
    EXPECT_EQ(requests, static_cast<int>((contents.size() + piece - 1) / piece));
}

// A file of another owner, which the kernel does not show the pages of: the
// same output wherever its pages are, and where it is all in memory the
// front does not read it again (it probes, and finds it there).
TEST_P(ParallelFaults, AnotherOwnersFileTheFrontProbes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to take another user's identity";
    const std::string contents = varied(large + 999, 5);
    const std::string path = file(contents);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);  // the shim's log, written as the other user
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string want = expected_output(contents, false, true);
    // The tool and the shim copied where the other user can reach them: the
    // build folder may lie in one only its owner may enter.
    const std::string own_tool = dir + "/filecrc", own_shim = dir + "/faultshim.so";
    for (const auto &copy : {std::make_pair(tool, own_tool), std::make_pair(shim, own_shim)}) {
        std::ifstream from(copy.first, std::ios::binary);
        std::ofstream(copy.second, std::ios::binary) << from.rdbuf();
        ASSERT_EQ(chmod(copy.second.c_str(), 0755), 0);
    }
    place();
    Launch l;
    l.exe = own_tool;
    l.argv = {own_tool, "-v", path};
    l.env = {"FAULT_SENDFILE_LOG=1", "FAULT_LOG=" + log};
    l.preload = {own_shim};
    l.uid = 65534;
    l.timeout_seconds = 30;
    std::remove(log.c_str());
    const Outcome o = run_program(l);
    expect(o, 0, want, "");
    // (Under an emulator that does not pass reads that must not wait on,
    // the front cannot tell, and reads.)
    if (GetParam() == in_memory && pinned && !under_emulator()) {
        EXPECT_EQ(injected().find("sendfile"), std::string::npos) << "the front read a file in memory again";
    }
}

// Without /proc (a container or sandbox that has none), the front that
// reads the file itself opens it again by its name: the same output, and
// where the front reads here with /proc, it reads without.
TEST_P(ParallelFaults, WithoutProcTheFrontOpensTheFileByName)
{
    if (const std::string why = cannot_unmount_proc(); !why.empty())
        GTEST_SKIP() << why;
    const std::string contents = varied(large + 555, 9);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, false, true);
    Outcome o = run({"-v", path}, {"FAULT_SENDFILE_LOG=1"});
    expect(o, 0, want, "");
    const bool reads = injected().find("sendfile\n") != std::string::npos;
    const bool held = pinned;
    place();
    o = run_without_proc({"-v", path}, {"FAULT_SENDFILE_LOG=1"}, 30);
    expect(o, 0, want, "");
    // A file in memory whose pages could not be held there may have lost
    // some to other work between the runs, and the front rightly read them.
    if (GetParam() != in_memory || (held && pinned)) {
        EXPECT_EQ(injected().find("sendfile\n") != std::string::npos, reads) << "the front read with /proc, not without";
    }
}

// Where /dev/null is a regular file (a container set up in haste), the
// front that reads does not send the file's bytes into it: it reads into
// a buffer of its own instead, and the output is the same.
TEST_P(ParallelFaults, ARegularFileNamedDevNullIsNeverWritten)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || under_emulator())
        GTEST_SKIP() << "needs root and unshare, to mount over /dev/null in a mount namespace of its own";
    const std::string contents = varied(large + 777, 11);
    const std::string path = file(contents);
    const std::string fake = dir + "/null";
    std::ofstream(fake).flush();
    Launch l;
    l.exe = "/usr/bin/unshare";
    l.argv = {"unshare", "-m", "sh", "-c", "mount --bind \"$1\" /dev/null && shift && exec \"$0\" \"$@\"", tool,
              fake, "-v", path};
    l.timeout_seconds = 60;
    place();
    const Outcome o = run_program(l);
    expect(o, 0, expected_output(contents, false, true), "");
    struct stat st;
    ASSERT_EQ(stat(fake.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the file's bytes were written to a regular file named /dev/null";
}

// A file that can be read only in order (a FUSE or network file system
// that opens it without positional reads): the sequential pass reads it.
TEST_P(ParallelFaults, FileThatCannotBeReadAtAnOffset)
{
    const std::string contents = varied(large + 777);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, false, true);
    for (int err : {29 /* ESPIPE */, 22 /* EINVAL */, 38 /* ENOSYS */}) {
        Outcome o = run({"-v", path}, {"FAULT_UNSEEKABLE=" + std::to_string(err)});
        ASSERT_NE(injected().find("errno " + std::to_string(err) + "\n"), std::string::npos);
        expect(o, 0, want, "");
    }
}

// One unit lags far behind the others while the threads run on to the end
// of their window: each unit must still be joined in its own place.  The
// file holds more units than the window of every thread count tried.
TEST_P(ParallelFaults, ALaggingUnitKeepsItsPlace)
{
    const std::uint64_t unit = 32 * 64000, size = 20 * unit + 4321;
    const std::string contents = varied(size, 7);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, true, true);
    for (int cpus : {2, 4}) {
        if (cpus > allowed_cpus())
            break;
        for (std::uint64_t lagging : {1, 2}) {
            SCOPED_TRACE(std::to_string(cpus) + " CPUs, unit " + std::to_string(lagging) + " lagging");
            const std::string at = std::to_string(lagging * unit);
            Outcome o = run({"-sv", path}, {"FAULT_PREAD_DELAY_AT=" + at + ":300"}, false, tool, cpus);
            ASSERT_EQ(injected(), "pread " + at + " delayed 300 ms\n");
            expect(o, 0, want, "");
        }
    }
}

// Whatever the threads had read, the result is that of a sequential reader
// that met the file as it was after the change.  The unit the file is cut
// in lags, so that the threads have read the units after it whole (before
// the cut) by the time it finds the end: none of them may count.
TEST_P(ParallelFaults, FileCutOrGrownDuringTheParallelPass)
{
    const std::string contents = varied(large, 3);
    const std::uint64_t block = 64000, unit = 32 * block;
    struct Cut {
        const char *what;
        std::uint64_t at;
    } cuts[] = {
        {"at a block's first byte", 100 * block},
        {"one byte into a block", 100 * block + 1},
        {"a byte short of a block's end", 100 * block + 63999},
        {"in a unit's last block", 127 * block + 1000},
        {"in a unit's first block", 96 * block + 5},
        {"in the file's last block", 374 * block + 1000},
    };
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.what);
        const std::string path = file(contents);
        const std::string at = std::to_string(c.at / unit * unit);
        Outcome o = run({"-v", path}, {"FAULT_PREAD_DELAY_AT=" + at + ":200",
                                       "FAULT_RESIZE_AT_PREAD=" + at + ":" + std::to_string(c.at)});
        ASSERT_EQ(injected(), "pread " + at + " delayed 200 ms\npread " + at + " resized to " +
                                  std::to_string(c.at) + "\n");
        expect(o, 0,
               progress_lines(large, c.at, false) +
                   result_line(false, ref_more(false, contents.substr(0, c.at), ref_prefix(false, large))),
               "");
    }

    // Grown: the length stat gave in whole blocks, then reads to the new end.
    const std::string path = file(contents);
    const std::uint64_t grown = large + 6000000;
    Outcome o = run({"-sv", path}, {"FAULT_RESIZE_AT_PREAD=6400000:" + std::to_string(grown)});
    ASSERT_EQ(injected(), "pread 6400000 resized to " + std::to_string(grown) + "\n");
    const std::uint32_t r = ref_zeros(true, ref_more(true, contents, ref_prefix(true, large)), grown - large);
    expect(o, 0, progress_lines(large, grown, false) + result_line(true, r), "");
}

// A front that reads the file itself (a device that reads far ahead, as the
// shim says) and can neither send nor splice it to /dev/null reads it into
// a buffer of its own.  Where the file is cut under it, in the piece it reads, it stops at
// the new end: the output is that of the file as cut, and the run ends.
TEST_F(Faults, FrontReadingIntoItsBufferStopsWhereTheFileIsCut)
{
    const std::string contents = varied(large, 13);
    const std::uint64_t cut = 49 * 64000 + 5;  // in the second unit, in the front's first piece
    const std::string want =
        progress_lines(large, cut, false) +
        result_line(false, ref_more(false, contents.substr(0, cut), ref_prefix(false, large)));
    timeout_seconds = 60;  // a front that reads on at the end never returns
    for (int err : {EINVAL, ENOSYS}) {
        SCOPED_TRACE("errno " + std::to_string(err));
        const std::string path = file(contents);
        // Out of memory, so that the front reads from the start.
        if (!place_file(path))
            GTEST_SKIP() << "this file system keeps the file in memory";
        // Its first read is at 0, before any copy's: the copies wait for it.
        const Outcome o = run({"-v", path}, {"FAULT_READ_AHEAD_KB=8192", "FAULT_SENDFILE_ERRNO=" + std::to_string(err),
                                             "FAULT_SPLICE_ERRNO=" + std::to_string(err),
                                             "FAULT_RESIZE_AT_PREAD=0:" + std::to_string(cut)});
        const std::string logged = injected();
        ASSERT_NE(logged.find("read-ahead 8192 KiB\n"), std::string::npos) << logged;
        ASSERT_NE(logged.find("sendfile errno " + std::to_string(err) + "\n"), std::string::npos) << logged;
        ASSERT_NE(logged.find("splice errno " + std::to_string(err) + "\n"), std::string::npos) << logged;
        ASSERT_NE(logged.find("pread 0 resized to " + std::to_string(cut) + "\n"), std::string::npos) << logged;
        ASSERT_FALSE(o.timed_out) << o;
        expect(o, 0, want, "");
    }
}

// Descriptor 0 is the front's only where the tool opened the file there:
// with standard input closed the file is descriptor 0, which the front
// must not close under the serial way that reads on after it; with
// standard input open (on /dev/null) nothing closes it.  Both kinds of
// front: a device that reads ahead little (requests) and one that reads
// far ahead (the front reads itself).
TEST_P(ParallelFaults, DescriptorZeroIsClosedOnlyWhereItIsTheFile)
{
    const std::string contents = varied(large + 12345, 17);
    const std::string path = file(contents);
    const std::string want = expected_output(contents, false, true);
    for (const std::string kb : {"128", "8192"}) {
        SCOPED_TRACE("read-ahead " + kb + " KiB");
        const std::string ahead = "FAULT_READ_AHEAD_KB=" + kb, started = "read-ahead " + kb + " KiB\n";
        // As many threads either way: the file as descriptor 0 is read as
        // any other.
        Outcome o = run({"-v", path}, {ahead, "FAULT_CLOSE_LOG=0", "FAULT_THREADS_LOG=1"});
        ASSERT_NE(injected().find(started), std::string::npos) << "no front";
        EXPECT_EQ(injected().find("close 0\n"), std::string::npos) << "standard input was closed";
        expect(o, 0, want, "");
        const int with_stdin = logged_lines("pthread_create\n");

        place();
        const Launch l = launch({"-v", path}, {ahead, "FAULT_THREADS_LOG=1"});
        o = run_child([&] {
            for (int fd = 3; fd < 64; ++fd)
                close(fd);
            close(0);
            exec_program(l);
            _exit(127);
        });
        ASSERT_NE(injected().find(started), std::string::npos) << "no front";
        expect(o, 0, want, "");
        EXPECT_EQ(logged_lines("pthread_create\n"), with_stdin);
    }
}

// A pread that reads part of a block and then fails, with EINVAL too, is a
// failed read, not a file that cannot be read at an offset: the tool stops
// at the block before and writes no result, in the file's first block as
// well, where a refusal would have had the whole file read in order.
TEST_P(ParallelFaults, AnErrorAfterAShortPreadIsAFailedRead)
{
    const std::string path = file(varied(large, 19));
    for (std::uint64_t block : {0, 32, 100}) {  // the file's first, a unit's first, one inside a unit
        SCOPED_TRACE("block " + std::to_string(block));
        const std::string at = std::to_string(block * 64000), then = std::to_string(block * 64000 + 1000);
        const Outcome o = run({"-v", path}, {"FAULT_PREAD_SHORT_AT=" + at + ":1000", "FAULT_PREAD_FAIL_AT=" + then + ":22"});
        const std::string logged = injected();
        ASSERT_NE(logged.find("pread " + at + " short 1000\n"), std::string::npos) << logged;
        ASSERT_NE(logged.find("pread " + then + " errno 22\n"), std::string::npos) << logged;
        expect(o, 1, progress_lines(large, block * 64000, false), "");
    }
}

// Reads at an offset refused only after some were read (by errors that
// say so of a whole file) are failed reads: the file was read at offsets,
// and what it refuses now it does not give in order either.  The tool stops
// at the unit before and writes no result.
TEST_P(ParallelFaults, PreadsRefusedAfterTheStartAreFailedReads)
{
    const std::string path = file(varied(large, 23));
    for (int err : {ESPIPE, EINVAL}) {
        for (std::uint64_t unit : {1, 5}) {
            SCOPED_TRACE("errno " + std::to_string(err) + " from unit " + std::to_string(unit));
            const std::uint64_t from = unit * 32 * 64000;
            const std::string at = std::to_string(from);
            const Outcome o = run({"-v", path}, {"FAULT_PREAD_FAIL_AT=" + at + ":" + std::to_string(err)});
            ASSERT_NE(injected().find("pread " + at + " errno " + std::to_string(err) + "\n"), std::string::npos)
                << injected();
            expect(o, 1, progress_lines(large, from, false), "");
        }
    }
}

// Without /proc the front that reads the file itself opens it again by its
// name.  Where the name has been given to a FIFO since the tool opened the
// file, that open must not wait for a writer: the front finds another file
// there and asks for the reads instead, and the output is the file's.
TEST_P(ParallelFaults, WithoutProcANameNowAFifosIsNotWaitedFor)
{
    if (const std::string why = cannot_unmount_proc(); !why.empty())
        GTEST_SKIP() << why;
    const std::string contents = varied(large + 555, 29);
    const std::string path = file(contents);
    place();
    // An open that waits for a writer never returns: bounded at 60 s.
    const Outcome o = run_without_proc(
        {"-v", path},
        {"FAULT_READ_AHEAD_KB=8192", "FAULT_FIFO_AFTER_OPEN=" + path, "FAULT_SENDFILE_LOG=1", "FAULT_ASK_LOG=1"}, 60);
    const std::string logged = injected();
    ASSERT_NE(logged.find("read-ahead 8192 KiB\n"), std::string::npos) << logged;
    ASSERT_NE(logged.find("open " + path + " then a fifo\n"), std::string::npos) << logged;
    expect(o, 0, expected_output(contents, false, true), "");
    EXPECT_EQ(logged.find("sendfile"), std::string::npos) << "the front read what it opened by the name";
    // No reader of its own to be had: the front that asks, where the file
    // is not all in memory.
    if (GetParam() != in_memory) {
        EXPECT_NE(logged.find("willneed "), std::string::npos) << "no front";
    }
}

// Under a memory limit: the tool in a group of its own, through the shim.
class LimitFaults : public Faults {
protected:
    void SetUp() override
    {
        Faults::SetUp();
        if (geteuid() != 0 || under_emulator())
            GTEST_SKIP() << "needs root (a memory group; pages locked in memory)";
        TestGroup can = make_test_group("memory");
        if (can.dir.empty())
            GTEST_SKIP() << can.why_not;
        remove_test_group(can);
    }
    // The tool on args in a new group of limit bytes, its environment env
    // and the shim; the group goes after the run.
    Outcome run_in_group(std::int64_t limit, std::vector<std::string> args, std::vector<std::string> env)
    {
        TestGroup group = make_test_group("memory");
        if (group.dir.empty() || !limit_memory(group, limit)) {
            ADD_FAILURE() << "no group: " << group.dir << group.why_not;
            return {};
        }
        const Launch l = launch(std::move(args), std::move(env));
        const Outcome o = run_child([&] {
            if (!join_test_group(group))
                _exit(126);
            exec_program(l);
            _exit(127);
        });
        EXPECT_TRUE(remove_test_group(group));
        return o;
    }
    // The ranges the tool gave back, as the shim logged them.
    std::vector<std::pair<long long, long long>> given_back()
    {
        std::vector<std::pair<long long, long long>> ranges;
        std::istringstream in(injected());
        for (std::string line; std::getline(in, line);) {
            long long from = 0, to = 0;
            if (std::sscanf(line.c_str(), "dontneed %lld %lld", &from, &to) == 2)
                ranges.emplace_back(from, to);
        }
        return ranges;
    }
};

// Pages that were in memory before the tool came (another process's, held
// there by a locked mapping of its own, so that nothing else takes them
// meanwhile) are never given back, whatever the limit makes it give back of
// its own: every other 16 MiB of a 256 MiB file, in a 40 MiB group.
TEST_F(LimitFaults, PagesInMemoryBeforeAreNeverGivenBack)
{
    const std::int64_t chunk = 16 << 20, size = 16 * chunk;
    const std::string contents = varied(static_cast<std::size_t>(size), 41);
    const std::string path = file(contents);
    if (!place_file(path))
        GTEST_SKIP() << "this file system keeps the file in memory";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // Another process, outside the group: the even chunks in memory,
        // until the test closes its end of done.
        close(ready[0]);
        close(done[1]);
        const int fd = open(path.c_str(), O_RDONLY);
        void *map = fd >= 0 ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0)
                            : MAP_FAILED;
        char ok = map != MAP_FAILED ? 1 : 0;
        const long page = sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> in(static_cast<std::size_t>(chunk / page));
        for (std::int64_t at = 0; ok && at < size; at += 2 * chunk) {
            // Touched as well as locked: a sanitizer's runtime takes mlock
            // for its own and does nothing.
            volatile const char *bytes = static_cast<const char *>(map) + at;
            ok = mlock(static_cast<char *>(map) + at, static_cast<std::size_t>(chunk)) == 0 ? 1 : 0;
            for (std::int64_t b = 0; ok && b < chunk; b += page)
                (void)bytes[b];
            ok = ok && mincore(static_cast<char *>(map) + at, static_cast<std::size_t>(chunk), in.data()) == 0 &&
                         std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; })
                     ? 1
                     : 0;
        }
        (void)!write(ready[1], &ok, 1);
        char byte;
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    if (!ok) {
        close(done[1]);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "the chunks could not be locked in memory";
    }
    const Outcome o = run_in_group(40 << 20, {path}, {"FAULT_DROP_LOG=1"});
    close(done[1]);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    expect(o, 0, expected_output(contents, false, false), "");
    const auto ranges = given_back();
    EXPECT_FALSE(ranges.empty()) << "nothing of its own given back in 40 MiB";
    for (const auto &r : ranges) {
        for (std::int64_t at = 0; at < size; at += 2 * chunk)
            EXPECT_FALSE(r.first < at + chunk && at < r.second)
                << "gave back " << r.first << " to " << r.second << ", held in memory from " << at;
    }
}

// Another reader of the file brings back what the tool gave back (the shim
// reads each range again at once): the tool gives back nothing more, and
// reads on to the right result.
TEST_F(LimitFaults, AnotherReaderStopsTheGivingBack)
{
    const std::string contents = varied(std::size_t{256} << 20, 43);
    const std::string path = file(contents);
    if (!place_file(path))
        GTEST_SKIP() << "this file system keeps the file in memory";
    const Outcome o = run_in_group(40 << 20, {"-v", path}, {"FAULT_DROP_LOG=1", "FAULT_DROP_READ_AGAIN=1"});
    expect(o, 0, expected_output(contents, false, true), "");
    const auto ranges = given_back();
    EXPECT_GE(ranges.size(), 1u) << "nothing given back in 40 MiB";
    EXPECT_LE(ranges.size(), 2u) << "went on giving back what another reader reads";
}

// Where the kernel's answers for the file's pages cannot be had (no
// cachestat, mincore refused) or are caught lying (a mincore that says
// every page is there, as it does to one who may not see them, against a
// read that must not wait), the tool cannot tell its own pages from
// others': under a limit it reads as cat reads, the serial way: every
// block by read(), in order, on no thread but its own.
TEST_F(LimitFaults, PagesItCannotTellApartUnderALimitAreReadAsCatReadsThem)
{
    const struct {
        const char *mincore, *logged;
    } cases[] = {{"FAULT_MINCORE_ERRNO=1", "mincore errno 1\n"}, {"FAULT_MINCORE_ALL=1", "mincore all\n"}};
    const std::string contents = varied(std::size_t{64} << 20, 47);
    const std::string path = file(contents);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mincore);
        if (!place_file(path))
            GTEST_SKIP() << "this file system keeps the file in memory";
        const Outcome o = run_in_group(
            40 << 20, {path}, {"FAULT_SYSCALL_ENOSYS=451", c.mincore, "FAULT_THREADS_LOG=1", "FAULT_READ_LOG=1"});
        expect(o, 0, expected_output(contents, false, false), "");
        const std::string logged = injected();
        ASSERT_NE(logged.find("syscall 451 ENOSYS\n"), std::string::npos) << logged.substr(0, 2000);
        ASSERT_NE(logged.find(c.logged), std::string::npos) << logged.substr(0, 2000);
        EXPECT_EQ(logged.find("pthread_create\n"), std::string::npos) << "threads started:\n" << logged.substr(0, 2000);
        std::istringstream lines(logged);
        int block_preads = 0;
        for (std::string line; std::getline(lines, line);) {
            long long at = 0, n = 0;
            block_preads += std::sscanf(line.c_str(), "pread %lld %lld", &at, &n) == 2 && n == 64000;
        }
        EXPECT_EQ(block_preads, 0) << "blocks read at an offset";
        EXPECT_GE(logged_lines("read 64000\n"), static_cast<int>(contents.size() / 64000));
    }
}

// Where every unit is found gone from memory before it is copied (the
// shim's cachestat says no page is cached: the room is too small for any
// distance), the distance shrinks to its least, the front narrows, and the
// serial way reads the rest as cat reads it: the file's end comes by
// read(), not by the threads' preads; without a limit, it gives back what
// it brought in.
TEST_F(LimitFaults, UnitsGoneBeforeTheyAreCopiedEndInTheSerialWay)
{
    const std::string contents = varied(std::size_t{160} << 20, 59);
    const std::string path = file(contents);
    if (!place_file(path))
        GTEST_SKIP() << "this file system keeps the file in memory";
    const Outcome o = run_in_group(40 << 20, {path}, {"FAULT_CACHESTAT_NONE=1", "FAULT_READ_LOG=1"});
    expect(o, 0, expected_output(contents, false, false), "");
    const std::string logged = injected();
    ASSERT_NE(logged.find("cachestat none\n"), std::string::npos) << logged.substr(0, 2000);
    std::istringstream lines(logged);
    long long threads_to = 0, serial = 0;
    for (std::string line; std::getline(lines, line);) {
        long long at = 0, n = 0;
        if (std::sscanf(line.c_str(), "pread %lld %lld", &at, &n) == 2 && n == 64000)
            threads_to = std::max(threads_to, at + n);
        else if (std::sscanf(line.c_str(), "read %lld", &n) == 1 && n > 0)
            serial += n;
    }
    EXPECT_GT(threads_to, 0) << "the threads read nothing";
    EXPECT_LT(threads_to, static_cast<long long>(contents.size()) - (16 << 20));
    EXPECT_GE(serial, static_cast<long long>(contents.size()) - threads_to);
    // Without a limit, units found gone mean the room is less than the
    // pass took it for: from then on it gives back what it brought in.
    const Outcome free = run({path}, {"FAULT_CACHESTAT_NONE=1", "FAULT_DROP_LOG=1"});
    expect(free, 0, expected_output(contents, false, false), "");
    EXPECT_FALSE(given_back().empty());
}

// A thread that maps its own stack as it starts waits for the threads
// already asking mincore, and they for it: every thread of the pass runs on
// a stack the pass made for it (all at once, before the first starts).
TEST_F(Faults, EveryThreadRunsOnAStackThePassMadeForIt)
{
#ifdef FILECRC_SANITIZED
    GTEST_SKIP() << "a sanitizer starts the threads, and threads of its own";
#endif
    const std::string contents = varied(std::size_t{40} << 20, 59);
    const std::string path = file(contents);
    const Outcome o = run({path}, {"FAULT_THREADS_LOG=2"});
    expect(o, 0, expected_output(contents, false, false), "");
    const int given = logged_lines("pthread_create, stack given\n");
    EXPECT_EQ(logged_lines("pthread_create, stack of the library\n"), 0);
    if (given == 0)
        GTEST_SKIP() << "the tool started no thread here";
}

// A syscall filter that refuses the CPU mask leaves the CPUs online, as
// nproc counts them: as many threads as with the mask, or more where the
// mask holds fewer than are online.
TEST_F(Faults, TheCPUMaskRefusedLeavesTheCPUsOnline)
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU online";
    const std::string path = file(varied(std::size_t{64} << 20, 53));
    auto threads = [&](std::vector<std::string> env) {
        env.push_back("FAULT_THREADS_LOG=1");
        const Outcome o = run({path}, env);
        EXPECT_EQ(o.status, 0) << o;
        return logged_lines("pthread_create\n");
    };
    const int with_mask = threads({});
    const int without = threads({"FAULT_AFFINITY_ERRNO=1"});
    ASSERT_NE(injected().find("affinity errno 1\n"), std::string::npos);
    EXPECT_GE(without, with_mask);
    if (with_mask > 0) {
        EXPECT_GT(without, 0);
    }
}

}  // namespace
