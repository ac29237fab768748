// The tool as its users run it: exact standard output, standard error and
// exit status of the built executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"
#include "reference.h"

namespace {

const std::string tool = FILECRC_EXE;

const std::string usage_text =
    "usage: filecrc [-qsvhV] [--quiet] [--short-crc] [--verbose] [--help]\n"
    "       [--version] file\n";
const std::string version_text = "filecrc 1.1  CRC of a file and its length\n";
const std::string help_text = version_text + usage_text +
                              " -q --quiet             quiet mode\n"
                              " -s --short-crc         use 16bit CRC\n"
                              " -v --verbose           verbose mode\n"
                              " -h --help              give this help\n"
                              " -V --version           display version number\n";

class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/filecrc-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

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

std::string counting(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k)
        s[k] = static_cast<char>(k % 256);
    return s;
}

void expect(const Outcome &o, int status, const std::string &out, const std::string &err)
{
    EXPECT_EQ(o.status, status) << o;
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, err);
    EXPECT_FALSE(o.timed_out);
}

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
        expect(run({"--short-crc", path}), 0, c.crc16 + "\n", "");
        expect(run({"-q", path}), 0, c.crc32 + "\n", "");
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
    EXPECT_EQ(o.err, "TOOL 1.1  CRC of a file and its length\n");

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

TEST_F(Tool, OpenFailureSaysNothing)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens any file; the fault-injection tests cover this";
    const std::string path = file("locked", "abc");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    expect(run({path}), 1, "", "");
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
// Files past 2 and 4 GiB, as sparse files, against an independent value:
// zero bytes act on a CRC register as a linear map, which square-and-
// multiply raises to any power.
using Matrix = std::vector<std::uint32_t>;  // column k: the image of bit k

std::uint32_t transform(const Matrix &m, std::uint32_t v)
{
    std::uint32_t r = 0;
    for (std::size_t k = 0; v; ++k, v >>= 1)
        if (v & 1u)
            r ^= m[k];
    return r;
}

Matrix compose(const Matrix &a, const Matrix &b)  // a after b
{
    Matrix r(b.size());
    for (std::size_t k = 0; k < b.size(); ++k)
        r[k] = transform(a, b[k]);
    return r;
}

std::uint32_t zero_step(bool shortcrc, std::uint32_t r)
{
    const unsigned char zero = 0;
    return shortcrc ? ref16(&zero, 1, r) : ref32(&zero, 1, r);
}

// The register after the length prefix and size zero bytes.
std::uint32_t zeros_crc(bool shortcrc, std::uint64_t size)
{
    const int width = shortcrc ? 16 : 32;
    const std::uint32_t r = ref_prefix(shortcrc, size);
    Matrix byte(width), power(width);
    for (int k = 0; k < width; ++k) {
        byte[k] = zero_step(shortcrc, 1u << k);
        power[k] = 1u << k;
    }
    for (std::uint64_t n = size; n; n >>= 1, byte = compose(byte, byte))
        if (n & 1u)
            power = compose(byte, power);
    return transform(power, r);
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

// Sizes about the limits of signed and unsigned 32-bit lengths.
class SparseFile : public Tool, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SparseFile, ResultAndProgress)
{
    const std::uint64_t size = GetParam();
    const std::string path = dir + "/sparse";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    expect(run({path}), 0, result_line(false, zeros_crc(false, size)), "");

    Outcome o = run({"-sv", path});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string result = result_line(true, zeros_crc(true, size));
    ASSERT_GE(o.out.size(), result.size());
    EXPECT_EQ(o.out.substr(o.out.size() - result.size()), result);
    // One percentage per read, rising, never past 100, ending at 100.
    std::uint64_t lines = 0;
    double last = -1;
    std::string line_text;
    for (std::size_t at = 0; at + result.size() < o.out.size(); at += 7, ++lines) {
        line_text = o.out.substr(at, 7);
        ASSERT_EQ(line_text.size(), 7u);
        ASSERT_EQ(line_text.substr(5), "%\n") << "line " << lines;
        const double value = std::strtod(line_text.c_str(), nullptr);
        ASSERT_GE(value, last) << "line " << lines;
        ASSERT_LE(value, 100.0);
        last = value;
    }
    EXPECT_EQ(line_text, "100.0%\n");
    EXPECT_EQ(lines, (size + 63999) / 64000);
}

INSTANTIATE_TEST_SUITE_P(Tool, SparseFile,
                         ::testing::Values((1ull << 31) - 1, 1ull << 31, (1ull << 32) - 1,
                                           1ull << 32, 5ull << 30),
                         [](const ::testing::TestParamInfo<std::uint64_t> &info) {
                             return "bytes_" + std::to_string(info.param);
                         });

TEST(Binary, CarriesEveryModuleIdentification)
{
    std::FILE *f = std::fopen(tool.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string image;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        image.append(buf, n);
    std::fclose(f);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = image.find("$Id", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_GE(count, 4u);  // main, updcrc, crctable, utils at least
}

}  // namespace
