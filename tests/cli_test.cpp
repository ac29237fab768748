// The tool as its users run it: exact standard output, standard error and
// exit status of the built executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "reference.h"

namespace {

const std::string tool = FILECRC_EXE;

const std::string usage_text =
    "usage: filecrc [-qsvhV] [--quiet] [--short-crc] [--verbose] [--help]\n"
    "       [--version] file\n";
const std::string version_text = "filecrc " FILECRC_VERSION "  CRC of a file and its length\n";
const std::string help_text = version_text + usage_text +
                              " -q --quiet             quiet mode\n"
                              " -s --short-crc         use 16bit CRC\n"
                              " -v --verbose           verbose mode\n"
                              " -h --help              give this help\n"
                              " -V --version           display version number\n";

class Tool : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("cli"); }
    void TearDown() override { remove_tree(dir); }

    std::string file(const std::string &name, const std::string &contents)
    {
        std::string path = dir + "/" + name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), f);
        std::fclose(f);
        return path;
    }

    // Runs the tool with these words after its name, in the test's folder.
    // With FILECRC_TEST_VALGRIND set (to a log file name), under valgrind's
    // memcheck, which then ends with status 99 on any error or leak.
    Outcome run(std::vector<std::string> args, Launch launch = {})
    {
        launch.exe = tool;
        args.insert(args.begin(), launch.argv.empty() ? tool : launch.argv[0]);
        if (const char *log = std::getenv("FILECRC_TEST_VALGRIND")) {
            launch.exe = "/usr/bin/valgrind";
            args.insert(args.begin(), {"valgrind", "-q", "--error-exitcode=99",
                                       "--leak-check=full",
                                       "--errors-for-leak-kinds=definite,indirect",
                                       std::string("--log-file=") + log});
        }
        launch.argv = args;
        char *here = get_current_dir_name();
        const std::string cwd = here;
        std::free(here);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        Outcome o = run_program(launch);
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        return o;
    }

    std::string dir;
};

TEST_F(Tool, KnownResults)
{
    struct Case {
        std::string contents, crc32, crc16;
    } cases[] = {
        {"", "debb20e3", "0000"},           {"a", "1a73686d", "0161"},
        {"abc", "ba4317bf", "4bb7"},        {"123456789", "2163bf3f", "e7e6"},
        {counting(100000), "2343ff50", "35f6"},
    };
    for (const Case &c : cases) {
        const std::string path = file("f", c.contents);
        SCOPED_TRACE(std::to_string(c.contents.size()) + " bytes");
        expect(run({path}), 0, c.crc32 + "\n", "");
        expect(run({"-s", path}), 0, c.crc16 + "\n", "");
    }
}

TEST_F(Tool, ProgressRedirected)
{
    struct Case {
        std::size_t size;
        std::string out;
    } cases[] = {
        {0, "debb20e3\n"},
        {100000, " 64.0%\n100.0%\n2343ff50\n"},
    };
    for (const Case &c : cases)
        expect(run({"-v", file("f", counting(c.size))}), 0, c.out, "");

    // Only the percentages depend on the block size.
    const std::string p128000 = file("g", counting(128000));
    Outcome o = run({"--verbose", p128000});
    EXPECT_EQ(o.out.substr(0, 14), " 50.0%\n100.0%\n") << o;
    EXPECT_EQ(o.out.size(), 14u + 9u);
    o = run({"-v", file("h", counting(64001))});
    EXPECT_EQ(o.out.substr(0, 14), "100.0%\n100.0%\n") << o;
}

TEST_F(Tool, ProgressOnATerminal)
{
    Launch on_pty;
    on_pty.pty = true;
    expect(run({"-v", file("f", counting(100000))}, on_pty), 0,
           " 64.0%\r100.0%\r\n2343ff50\n", "");
    expect(run({"-v", file("e", "")}, on_pty), 0, "\ndebb20e3\n", "");
    expect(run({file("f", "abc")}, on_pty), 0, "ba4317bf\n", "");
}

TEST_F(Tool, OptionRules)
{
    const std::string path = file("f", counting(100000));
    const std::string progress = " 64.0%\n100.0%\n";
    expect(run({"-sv", path}), 0, progress + "35f6\n", "");
    expect(run({"-q", "-v", path}), 0, progress + "2343ff50\n", "");
    expect(run({"-v", "-q", path}), 0, "2343ff50\n", "");
    expect(run({path, "-s"}), 0, "35f6\n", "");  // options may follow the operand
    Launch posix;
    posix.env = {"POSIXLY_CORRECT=1"};
    expect(run({path, "-s"}, posix), 0, "2343ff50\n", "");
    expect(run({"--q", "--s", "--verb", path}), 0, progress + "35f6\n", "");
    expect(run({"--short-crc", "--quiet", path}), 0, "35f6\n", "");
    expect(run({path, "missing-second-operand"}), 0, "2343ff50\n", "");

    // "--" ends the options, and "-" is a file like any other.
    file("-s", "abc");
    file("-", "123456789");
    expect(run({"--", "-s"}), 0, "ba4317bf\n", "");
    expect(run({"-s", "--", "-s"}), 0, "4bb7\n", "");
    expect(run({"-"}), 0, "2163bf3f\n", "");
}

TEST_F(Tool, HelpVersionAndUsage)
{
    expect(run({"-V"}), 0, "", version_text);
    expect(run({"--version"}), 0, "", version_text);
    expect(run({"--vers", "file"}), 0, "", version_text);
    expect(run({"-V", "-x"}), 0, "", version_text);
    expect(run({"-h"}), 1, "", help_text);
    expect(run({"--help", "-V"}), 1, "", help_text);
    expect(run({"--h"}), 1, "", help_text);
    expect(run({}), 1, "", usage_text);
    expect(run({"-s", "-v"}), 1, "", usage_text);
}

TEST_F(Tool, RefusedOptions)
{
    struct Case {
        std::vector<std::string> args;
        std::string diagnostic;
    } cases[] = {
        {{"-x"}, "filecrc: invalid option -- 'x'\n"},
        {{"-x", "-V"}, "filecrc: invalid option -- 'x'\n"},
        {{"-sx", "f"}, "filecrc: invalid option -- 'x'\n"},
        {{"--foo", "f"}, "filecrc: unrecognized option '--foo'\n"},
        {{"--verbose=1", "f"}, "filecrc: option '--verbose' doesn't allow an argument\n"},
        {{"--ver", "f"},
         "filecrc: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"},
        {{"--v"}, "filecrc: option '--v' is ambiguous; possibilities: '--verbose' '--version'\n"},
    };
    file("f", "abc");
    for (const Case &c : cases)
        expect(run(c.args), 1, "", c.diagnostic + usage_text);
}

TEST_F(Tool, OperandsThatAreNoRegularFile)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    for (const std::string &operand :
         {std::string("sub"), std::string("missing"), std::string("/dev/null"),
          std::string("fifo"), std::string("100%s.txt"), dir + "/sub/"}) {
        Outcome o = run({"-v", operand});
        expect(o, 1, "", "filecrc: " + operand + ": Cannot find file\n");
    }
}

TEST_F(Tool, NameFromTheFirstWord)
{
    const std::string link = dir + "/TOOL.EXE";
    ASSERT_EQ(symlink(tool.c_str(), link.c_str()), 0);
    Launch l;
    l.argv = {link};
    Outcome o = run({"-V"}, l);
    EXPECT_EQ(o.err, "TOOL " FILECRC_VERSION "  CRC of a file and its length\n");

    for (auto [first, name] : std::vector<std::pair<std::string, std::string>>{
             {"D:\\BIN\\FileCrc.Exe", "FileCrc"}, {"a:filecrc.COM", "filecrc"},
             {"/x/filecrc.exec", "filecrc.exec"}, {"", ""}}) {
        l.argv = {first};
        expect(run({"-x"}, l), 1, "",
               name + ": invalid option -- 'x'\nusage: " + name +
                   " [-qsvhV] [--quiet] [--short-crc] [--verbose] [--help]\n       [--version] file\n");
        expect(run({"missing"}, l), 1, "", name + ": missing: Cannot find file\n");
    }
}

TEST_F(Tool, ReadErrorGivesNoResult)
{
    // /proc/self/mem passes as a regular file and its first read fails.
    expect(run({"/proc/self/mem"}), 1, "", "");
    expect(run({"-v", "/proc/self/mem"}), 1, "", "");
    Launch on_pty;
    on_pty.pty = true;
    expect(run({"-v", "/proc/self/mem"}, on_pty), 1, "\n", "");
}

// Root opens any file whatever its mode, so there the open is failed as it
// would fail for anyone else, through the fault shim.
TEST_F(Tool, OpenFailureSaysNothing)
{
    const std::string path = file("locked", "abc");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    Launch l;
    const std::string log = dir + "/log";
    if (geteuid() == 0) {
#ifdef FILECRC_SANITIZED
        // The shim goes ahead of the sanitizer's runtime, which allows that only when asked.
        const char *old = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(old ? old : "") + ":verify_asan_link_order=0").c_str(), 1);
#endif
        l.preload = {FAULTSHIM_PATH};
        l.env = {"FAULT_OPEN_ERRNO=13", "FAULT_LOG=" + log};
    }
    expect(run({"-v", path}, l), 1, "", "");
    if (geteuid() == 0) {
        std::FILE *f = std::fopen(log.c_str(), "r");
        ASSERT_NE(f, nullptr) << "the shim injected nothing";
        std::fclose(f);
    }
}

// The operand is looked up through symbolic links: what counts is what the
// link leads to.
TEST_F(Tool, SymbolicLinks)
{
    file("target", "123456789");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("target", (dir + "/to-file").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir + "/to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    expect(run({"to-file"}), 0, "2163bf3f\n", "");
    expect(run({"-s", "to-file"}), 0, "e7e6\n", "");
    for (const char *operand : {"to-dir", "dangling"})
        expect(run({operand}), 1, "", std::string("filecrc: ") + operand + ": Cannot find file\n");
}

TEST_F(Tool, MoreBytesThanStatReported)
{
    // /proc files report a length of 0 and still have bytes to read.
    Outcome o = run({"-v", "/proc/self/status"});
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.out.size(), 7u + 9u) << o.out;
    EXPECT_EQ(o.out.substr(0, 7), "100.0%\n");
}

TEST_F(Tool, ResultThatCannotBeWritten)
{
    const std::string path = file("f", "abc");
    Launch full;
    full.stdout_path = "/dev/full";
    expect(run({path}, full), 1, "", "filecrc: Cannot write to standard output\n");
    expect(run({"-v", path}, full), 1, "", "filecrc: Cannot write to standard output\n");
}

// ---------------------------------------------------------------------------
// Files past 2 and 4 GiB, as sparse files, against an independent value.

// The register after the length prefix and size zero bytes.
std::uint32_t zeros_crc(bool shortcrc, std::uint64_t size)
{
    return ref_zeros(shortcrc, ref_prefix(shortcrc, size), size);
}

TEST(ZerosReference, AgreesWithKnownResults)
{
    EXPECT_EQ(result_line(false, zeros_crc(false, 0)), "debb20e3\n");
    EXPECT_EQ(result_line(true, zeros_crc(true, 0)), "0000\n");
    // 1000 zero bytes, worked out byte by byte.
    const std::string zeros(1000, '\0');
    for (bool shortcrc : {false, true})
        EXPECT_EQ(zeros_crc(shortcrc, 1000),
                  ref_more(shortcrc, zeros, ref_prefix(shortcrc, 1000)));
}

// Sizes about the limits of signed and unsigned 32-bit lengths, each read
// once: with the progress display, the two widths taken in turn, and past
// 4 GiB on one, two and all CPUs.
struct SparseCase {
    std::uint64_t size;
    bool shortcrc;
    int cpus;  // 0: all
};

class SparseFile : public Tool, public ::testing::WithParamInterface<SparseCase> {};

TEST_P(SparseFile, ResultAndProgress)
{
    const std::uint64_t size = GetParam().size;
    const bool shortcrc = GetParam().shortcrc;
    const std::string path = dir + "/sparse";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);

    const std::string expected =
        progress_lines(size, size, false) + result_line(shortcrc, zeros_crc(shortcrc, size));
    if (std::getenv("FILECRC_TEST_VALGRIND") || under_emulator()) {
        Launch on;
        on.cpus = GetParam().cpus;
        expect(run({shortcrc ? "-sv" : "-v", path}, on), 0, expected, "");
        return;
    }
    // However large the file and however many CPUs, little memory.
    const std::string peak = dir + "/peak";
    Launch measured;
    measured.cpus = GetParam().cpus;
    measured.exe = PEAK_RSS_EXE;
    measured.argv = {"peak_rss", peak, tool, shortcrc ? "-sv" : "-v", path};
    expect(run_program(measured), 0, expected, "");
    std::FILE *f = std::fopen(peak.c_str(), "r");
    ASSERT_NE(f, nullptr);
    long kib = 0;
    EXPECT_EQ(std::fscanf(f, "%ld", &kib), 1);
    std::fclose(f);
#ifndef FILECRC_SANITIZED
    EXPECT_LE(kib, 8 * 1024) << "KiB at the peak";
#endif
}

INSTANTIATE_TEST_SUITE_P(Tool, SparseFile,
                         ::testing::Values(SparseCase{(1ull << 31) - 1, true, 0},
                                           SparseCase{1ull << 31, false, 1},
                                           SparseCase{(1ull << 32) - 1, false, 2},
                                           SparseCase{1ull << 32, true, 0},
                                           SparseCase{(1ull << 32) + 1, true, 1},
                                           SparseCase{(1ull << 32) + 2048005, true, 2},
                                           SparseCase{(1ull << 32) + 64001, false, 0}),
                         [](const ::testing::TestParamInfo<SparseCase> &info) {
                             return "bytes_" + std::to_string(info.param.size) +
                                    (info.param.shortcrc ? "_16" : "_32") + "_cpus_" +
                                    (info.param.cpus ? std::to_string(info.param.cpus) : "all");
                         });

// ---------------------------------------------------------------------------
// Large files, which the tool reads on several threads where it may: the
// same bytes out as on one CPU, and as the reference says, for sizes about
// the size the threads start at (12 MiB) and about the blocks and units
// they read.

class LargeFiles : public Tool {
protected:
    static void SetUpTestSuite()
    {
        std::mt19937 gen(12);
        contents = new std::string(24000000, '\0');
        for (char &c : *contents)
            c = static_cast<char>(gen());
        // The value over each size's bytes from 0, in one pass; the length
        // prefix is joined in front through the zero-byte reference.
        std::uint32_t r32 = 0, r16 = 0;
        std::uint64_t at = 0;
        for (std::uint64_t size : sizes) {
            const auto *p = reinterpret_cast<const unsigned char *>(contents->data()) + at;
            r32 = ref32(p, size - at, r32);
            r16 = ref16(p, size - at, r16);
            at = size;
            values[size] = {r32, r16};
        }
    }
    static void TearDownTestSuite() { delete contents; }

    static std::string result(std::uint64_t size, bool shortcrc)
    {
        const std::uint32_t body = shortcrc ? values[size].second : values[size].first;
        return result_line(shortcrc, ref_zeros(shortcrc, ref_prefix(shortcrc, size), size) ^ body);
    }
    static std::string expected(std::uint64_t size, bool shortcrc, bool on_terminal)
    {
        return progress_lines(size, size, on_terminal) + result(size, shortcrc);
    }

    // The threads start at 12 MiB; they read units of 32 blocks.
    static constexpr std::uint64_t from = 12u << 20, unit = 32 * 64000;
    static constexpr std::uint64_t sizes[] = {
        from - 1,           from,   from + 1,          9 * unit - 1, 9 * unit, 9 * unit + 1,
        300 * 64000 + 12345, 375 * 64000 - 1, 375 * 64000,
    };
    static std::string *contents;
    static std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> values;
};

std::string *LargeFiles::contents = nullptr;
std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> LargeFiles::values;

TEST_F(LargeFiles, SameOutputOnOneTwoAndAllCPUs)
{
    const int all = allowed_cpus();
    std::vector<int> counts = {1};
    if (all > 2)
        counts.push_back(2);
    if (all > 1)
        counts.push_back(all);
    // The file in the page cache, out of it, and its first half in it.
    // Under valgrind or an emulator, where a run takes long, the first two.
    const int placed = std::getenv("FILECRC_TEST_VALGRIND") || under_emulator() ? 2 : 3;
    for (std::uint64_t size : sizes) {
        const std::string path = file("large", contents->substr(0, size));
        for (int cpus : counts)
            for (int p = 0; p < placed; ++p) {
                const auto where = static_cast<placing>(p);
                SCOPED_TRACE(std::to_string(size) + " bytes on " + std::to_string(cpus) + " CPUs, " +
                             placing_name(where));
                auto place = [&] {
                    if (where != in_memory) {
                        ASSERT_TRUE(place_file(path, where == on_disk ? 0 : size / 2));
                    }
                };
                Launch on;
                on.cpus = cpus;
                place();
                expect(run({"-v", path}, on), 0, expected(size, false, false), "");
                place();
                expect(run({"-sv", path}, on), 0, expected(size, true, false), "");
                place();
                expect(run({path}, on), 0, result(size, false), "");  // nothing to report to
            }
    }
    // On a terminal, where the display overwrites itself.
    const std::uint64_t size = 9 * unit + 1;
    const std::string path = file("large", contents->substr(0, size));
    for (int cpus : counts) {
        Launch on;
        on.cpus = cpus;
        on.pty = true;
        expect(run({"-v", path}, on), 0, expected(size, false, true), "");
        expect(run({"-s", path}, on), 0, result(size, true), "");
    }
}

// A reader that has gone away ends the tool, with no hang: killed by
// SIGPIPE, or where that is ignored, through the failed write (EPIPE).
TEST_F(Tool, ClosedPipe)
{
    const std::string path = file("f", counting(1000000));
    for (bool ignored : {false, true})
        for (const char *verbose : {"-q", "-v"}) {
            Outcome o = run_child([&] {
                int p[2];
                if (pipe(p) != 0)
                    std::_Exit(3);
                close(p[0]);
                dup2(p[1], 1);
                signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
                Launch l;
                l.exe = tool;
                l.argv = {tool, verbose, path};
                exec_program(l);
                std::_Exit(4);
            });
            if (ignored)
                expect(o, 1, "", "filecrc: Cannot write to standard output\n");
            else
                expect(o, 128 + SIGPIPE, "", "");
        }
}

}  // namespace

// In a memory control group of 40 MiB, far smaller than the file, a cold
// file is read from the device once, on one, two and all CPUs, with the
// output of a run without the limit: what the front reads ahead fits
// within what the group may hold, and nothing is read again.  The device's
// count is the tool's own (getrusage, blocks of 512 bytes read).  The
// group is made in whichever hierarchy this machine has (cgroup v1 or v2);
// where none can be made (not root), skipped.
class MemoryLimit : public Tool {
protected:
    void SetUp() override
    {
        Tool::SetUp();
        if (under_emulator())
            GTEST_SKIP() << "the emulator's own memory does not fit the group";
        TestGroup can = make_test_group("memory");
        if (can.dir.empty())
            GTEST_SKIP() << can.why_not;
    }
    // A new memory group of limit bytes for one run, and the file at path
    // placed out of memory: *ready 1, or 0 where no group could be had (a
    // failure), -1 where the file system keeps the file in memory.
    TestGroup group_for_cold_run(std::int64_t limit, const std::string &path, int *ready)
    {
        TestGroup group = make_test_group("memory");
        *ready = 0;
        if (group.dir.empty() || !limit_memory(group, limit))
            ADD_FAILURE() << "no group of " << (limit >> 20) << " MiB: " << group.dir << group.why_not;
        else
            *ready = place_file(path) ? 1 : -1;
        return group;
    }
    // Bytes the tool read from the device for the file placed out of
    // memory, run on the first cpus CPUs in a group of 40 MiB (a new one
    // each run: what the run before read stays charged to its own); its
    // output is warm's.  -1 where the file system keeps the file in memory.
    double read_in_group(const std::string &path, int cpus)
    {
        int ready = 0;
        TestGroup group = group_for_cold_run(40 << 20, path, &ready);
        if (ready <= 0)
            return ready;
        Launch launch;
        launch.exe = tool;
        launch.argv = {tool, path};
        // The tool in the group, its blocks read on standard error.
        const Outcome o = run_child([&] {
            if (!join_test_group(group))
                _exit(126);
            const pid_t pid = fork();
            if (pid == 0) {
                cpu_set_t set, first;
                CPU_ZERO(&first);
                sched_getaffinity(0, sizeof set, &set);
                for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu)
                    if (CPU_ISSET(cpu, &set)) {
                        CPU_SET(cpu, &first);
                        ++kept;
                    }
                sched_setaffinity(0, sizeof first, &first);
                exec_program(launch);
                _exit(127);
            }
            int status = 0;
            struct rusage usage {};
            wait4(pid, &status, 0, &usage);
            std::fprintf(stderr, "%ld", usage.ru_inblock);
            std::fflush(stderr);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        });
        EXPECT_TRUE(remove_test_group(group));
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.out, warm.out);
        return std::stod(o.err.empty() ? "0" : o.err) * 512;
    }
    // Bytes of the page cache on the kernel's active list in a group of 1
    // GiB after the tool read the file placed out of memory, by the name
    // given (through an overlay mounted where merged is, of the folder
    // lower, in a mount namespace of the run's own, where lower is given);
    // -1 where the file system keeps the file in memory.
    std::int64_t active_after(const std::string &path, const std::string &name, const std::string &lower = "",
                              const std::string &merged = "")
    {
        int ready = 0;
        TestGroup group = group_for_cold_run(std::int64_t{1} << 30, path, &ready);
        if (ready <= 0)
            return ready;
        Launch launch;
        launch.exe = tool;
        launch.argv = {tool, name};
        const Outcome o = run_child([&] {
            if (!lower.empty()) {
                const std::string options =
                    "lowerdir=" + lower + ",upperdir=" + dir + "/upper,workdir=" + dir + "/work";
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
                    _exit(125);
            }
            if (!join_test_group(group))
                _exit(126);
            exec_program(launch);
            _exit(127);
        });
        std::int64_t active = -2;
        std::ifstream stat(group.dir + "/memory.stat");
        for (std::string key; stat >> key;) {
            long long v = 0;
            stat >> v;
            if (key == "active_file")
                active = v;
        }
        EXPECT_TRUE(remove_test_group(group));
        if (o.status == 125)
            return -3;
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.out, warm.out);
        return active;
    }
    Outcome warm;
};

// What the tool read in itself from a cold file it leaves on the kernel's
// inactive list, as cat's one read does, where the file fits the group (cat
// leaves none of it active; the front's and the copies' reads, each page
// twice, left all of it there): by its own name and through an overlay,
// whose mappings the kernel does not align.  Pressure can only take pages
// off that list, and the least of a few tries counts.
TEST_F(MemoryLimit, WhatTheToolReadInLiesOnTheInactiveList)
{
    {
        // The kernel moves pages only where it can map them for it and be
        // asked to (Linux 5.14).
        void *probe = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const bool can = probe != MAP_FAILED && madvise(probe, 4096, MADV_POPULATE_READ) == 0 &&
                         madvise(probe, 4096, MADV_COLD) == 0;
        if (probe != MAP_FAILED)
            munmap(probe, 4096);
        if (!can)
            GTEST_SKIP() << "no MADV_POPULATE_READ or MADV_COLD here";
    }
    for (const char *sub : {"/lower", "/upper", "/work", "/merged"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
    const std::int64_t size = std::int64_t{48} << 20;
    const std::string path = file("lower/f", varied(static_cast<std::size_t>(size), 9));
    warm = run({path});
    ASSERT_EQ(warm.status, 0) << warm;
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "through an overlay" : "by its own name");
        std::int64_t least = -1;
        for (int tries = 0; tries < 3 && !(least >= 0 && least <= size / 8); ++tries) {
            const std::int64_t active = over ? active_after(path, dir + "/merged/f", dir + "/lower", dir + "/merged")
                                             : active_after(path, path);
            if (active == -1)
                GTEST_SKIP() << "this file system keeps the file in memory";
            if (active == -3)
                GTEST_SKIP() << "no overlay here";
            ASSERT_GE(active, 0) << "no active_file in the group's memory.stat";
            if (least < 0 || active < least)
                least = active;
        }
        EXPECT_LE(least, size / 8) << least / (1 << 20) << " MiB active";
    }
}

TEST_F(MemoryLimit, ACold256MiBFileIsReadOnceIn40MiB)
{
    const std::uint64_t size = std::uint64_t{256} << 20;
    const std::string path = file("big", varied(size, 7));
    warm = run({path});
    ASSERT_EQ(warm.status, 0) << warm;
    const int all = allowed_cpus();
    for (int cpus : {1, 2, all}) {
        SCOPED_TRACE(std::to_string(cpus) + " CPUs");
        // Others' work may push out what the front has read ahead before
        // the tool takes it (reclaim in a group above, or a job that evicts
        // files), and then it is read again: a run that read more than once
        // is tried again, with the file placed again.  The least read of
        // the tries counts; every try writes the same output.
        double least = -1;
        const double once = 1.05 * static_cast<double>(size);
        for (int tries = 0; tries < 5 && !(least >= 0 && least <= once); ++tries) {
            const double read = read_in_group(path, cpus);
            if (read < 0)
                GTEST_SKIP() << "this file system keeps the file in memory";
            if (least < 0 || read < least)
                least = read;
        }
        EXPECT_LE(least, once) << "read " << least / static_cast<double>(size) << " times";
        EXPECT_GE(least, 0.95 * static_cast<double>(size)) << "not read from the device";
    }
}
