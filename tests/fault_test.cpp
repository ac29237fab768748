// The tool under injected faults: failing and interrupted reads, short
// reads, a failing open or allocation, a file that changes size after its
// length was taken, and a reader that goes away.  Each test first checks the
// shim's log, so that none can pass by injecting nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "reference.h"

namespace {

const std::string tool = FILECRC_EXE;
const std::string shim = FAULTSHIM_PATH;

std::string counting(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k)
        s[k] = static_cast<char>(k % 256);
    return s;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef FILECRC_SANITIZED
        GTEST_SKIP() << "the shim's malloc and open stand in the sanitizers' way";
#endif
        char pattern[] = "/tmp/filecrc-faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        log = dir + "/log";
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string file(const std::string &contents)
    {
        const std::string path = dir + "/f";
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    Outcome run(std::vector<std::string> args, std::vector<std::string> env, bool pty = false)
    {
        std::remove(log.c_str());
        Launch l;
        l.exe = tool;
        args.insert(args.begin(), tool);
        l.argv = args;
        env.push_back("FAULT_LOG=" + log);
        l.env = env;
        l.preload = {shim};
        l.pty = pty;
        return run_program(l);
    }

    std::string injected()
    {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir, log;
};

void expect(const Outcome &o, int status, const std::string &out, const std::string &err)
{
    EXPECT_EQ(o.status, status) << o;
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, err);
}

TEST_F(Faults, ReadFailsAtOnce)
{
    const std::string path = file(counting(320000));
    for (const char *width : {"-q", "-s"}) {
        Outcome o = run({width, path}, {"FAULT_READ_FAIL_AT=1"});
        ASSERT_EQ(injected(), "read 1 EIO\n");
        expect(o, 1, "", "");
    }
}

TEST_F(Faults, ReadFailsAfterSomeBlocks)
{
    const std::string path = file(counting(320000));  // five reads of 64000
    Outcome o = run({"-v", path}, {"FAULT_READ_FAIL_AT=4"});
    ASSERT_EQ(injected(), "read 4 EIO\n");
    expect(o, 1, " 20.0%\n 40.0%\n 60.0%\n", "");
    o = run({"-v", path}, {"FAULT_READ_FAIL_AT=4"}, true);
    ASSERT_EQ(injected(), "read 4 EIO\n");
    expect(o, 1, " 20.0%\r 40.0%\r 60.0%\r\n", "");
}

TEST_F(Faults, InterruptedAndShortReadsChangeNothing)
{
    const std::string contents = counting(1000003);
    const std::string path = file(contents);
    for (bool shortcrc : {false, true}) {
        const std::string want =
            result_line(shortcrc, ref_more(shortcrc, contents, ref_prefix(shortcrc, contents.size())));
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
    const std::string path = file("abc");
    // A block of 64000 bytes with room to start it on a page boundary.
    const std::string size = std::to_string(64000 + sysconf(_SC_PAGESIZE) - 1);
    Outcome o = run({path}, {"FAULT_MALLOC_FAIL_SIZE=" + size});
    ASSERT_EQ(injected(), "malloc " + size + " null\n");
    expect(o, 1, "", "filecrc: Memory allocate error\n");
}

TEST_F(Faults, OpenFailsSilently)
{
    const std::string path = file("abc");
    for (int err : {13 /* EACCES */, 24 /* EMFILE */}) {
        Outcome o = run({"-v", path}, {"FAULT_OPEN_ERRNO=" + std::to_string(err)});
        ASSERT_EQ(injected(), "open " + path + " errno " + std::to_string(err) + "\n");
        expect(o, 1, "", "");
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

// Without the shim: a reader that has gone away ends the tool, no hang.
TEST(ClosedPipe, EndsTheTool)
{
    const std::string path = "/tmp/filecrc-pipe-test";
    std::ofstream(path, std::ios::binary) << counting(1000000);
    for (const char *verbose : {"-q", "-v"}) {
        Outcome o = run_child([&] {
            int p[2];
            if (pipe(p) != 0)
                std::_Exit(3);
            close(p[0]);
            dup2(p[1], 1);
            execl(tool.c_str(), tool.c_str(), verbose, path.c_str(), static_cast<char *>(nullptr));
            std::_Exit(4);
        });
        EXPECT_FALSE(o.timed_out);
        // Killed by SIGPIPE, or, where that is ignored, the write error.
        EXPECT_TRUE(o.status == 128 + 13 || o.status == 1) << o;
    }
    std::remove(path.c_str());
}
