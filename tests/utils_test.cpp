// Support routines: the error exit, checked allocation, the program name,
// checked opening, line input and path separators.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child.h"
#include "platform.h"
#include "utils.h"

char *progname = nullptr;

#ifndef FILECRC_SANITIZED
// The sizes that malloc and realloc are asked for while recording is on.
// These stand in for the C library's own (which they call), so that the
// line reader's block sizes can be seen; not in sanitizer builds, whose
// allocator must stay the only one.
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_realloc(void *block, std::size_t size);
static std::vector<std::size_t> *recording = nullptr;

static void record(std::size_t size)
{
    if (std::vector<std::size_t> *sizes = recording) {
        recording = nullptr;  // push_back may allocate
        sizes->push_back(size);
        recording = sizes;
    }
}

extern "C" void *malloc(std::size_t size)
{
    record(size);
    return __libc_malloc(size);
}

extern "C" void *realloc(void *block, std::size_t size)
{
    record(size);
    return __libc_realloc(block, size);
}
#endif

namespace {

TEST(GetBasename, Cases)
{
    struct Case {
        const char *path;
        std::size_t offset;  // where the last component starts
    } cases[] = {
        {"D:\\TOOLS\\BIN\\TOOL.EXE", 13}, {"A:TOOL.EXE", 2}, {"a/b\\c:d", 6},
        {"tool", 0},                     {"dir/", 4},       {"dir\\", 4},
        {"C:", 2},                       {"", 0},           {"/usr/bin/filecrc", 9},
    };
    for (const Case &c : cases)
        EXPECT_EQ(get_basename(c.path), c.path + c.offset) << c.path;
}

TEST(SuppressExtension, Cases)
{
    struct Case {
        const char *name, *after;
    } cases[] = {
        {"TOOL.EXE", "TOOL"},      {"tool.com", "tool"},       {"T.eXe", "T"},
        {".EXE", ".EXE"},          {"TOOL.EXEC", "TOOL.EXEC"}, {"TOOL.EX", "TOOL.EX"},
        {"TOOL.BAT", "TOOL.BAT"},  {"TOOLEXE", "TOOLEXE"},     {"A.EXE.EXE", "A.EXE"},
        {"", ""},                  {"x.\xC9XE", "x.\xC9XE"},   // only A to Z fold
    };
    for (const Case &c : cases) {
        std::string buffer = c.name;
        char *name = &buffer[0];
        EXPECT_EQ(suppress_extension(name), name);
        EXPECT_STREQ(name, c.after) << c.name;
    }
    char twice[] = "A.EXE.EXE";
    suppress_extension(suppress_extension(twice));
    EXPECT_STREQ(twice, "A");
}

TEST(Toslash, Cases)
{
    struct Case {
        const char *path, *after;
    } cases[] = {
        {"D:\\DIR\\FILE.TXT", "D:/DIR/FILE.TXT"}, {"a/b/c", "a/b/c"}, {"", ""},
        {"\\\\server\\share", "//server/share"},
    };
    for (const Case &c : cases) {
        std::string buffer = c.path;
        char *path = &buffer[0];
        EXPECT_EQ(toslash(path), path);
        EXPECT_STREQ(path, c.after) << c.path;
    }
}

// In a double-byte locale a character's second byte may be 0x5C; it is part
// of the character, not a separator.
TEST(MultibyteLocale, TrailBytesAreNoSeparators)
{
    const char *chosen = nullptr;
    for (const char *name : {"ja_JP.SJIS", "ja_JP.sjis", "zh_TW.BIG5", "zh_TW.big5"})
        if (std::setlocale(LC_ALL, name)) {
            chosen = name;
            break;
        }
    if (!chosen)
        GTEST_SKIP() << "no Shift_JIS or Big5 locale on this machine";
    // Shift_JIS 0x95 0x5C and Big5 0xA5 0x5C are both one character, and 0x5C
    // is their trail byte.
    const bool sjis = std::strstr(chosen, "JP") != nullptr;
    const std::string wide = sjis ? "\x95\x5C" : "\xA5\x5C";
    if (std::mblen(wide.c_str(), MB_CUR_MAX) != 2) {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << chosen << " does not decode its double-byte characters here";
    }

    std::string path = "dir\\" + wide + "\\name" + wide;
    std::string after = "dir/" + wide + "/name" + wide;
    EXPECT_EQ(get_basename(path.c_str()), path.c_str() + 4 + 2 + 1);
    EXPECT_STREQ(toslash(&path[0]), after.c_str());
    std::string ends = "x\\" + wide;  // the last byte is 0x5C, but no separator
    EXPECT_EQ(get_basename(ends.c_str()), ends.c_str() + 2);
    std::setlocale(LC_ALL, "C");
}

TEST(Allocation, SucceedsWhereTheLibraryDoes)
{
    void *zero = xmalloc(0);
    ASSERT_NE(zero, nullptr);
    std::free(zero);

    char *block = static_cast<char *>(xrealloc(nullptr, 8));
    std::memcpy(block, "abcdefgh", 8);
    block = static_cast<char *>(xrealloc(block, 3));
    EXPECT_EQ(std::string(block, 3), "abc");
    block = static_cast<char *>(xrealloc(block, 100000));
    EXPECT_EQ(std::string(block, 3), "abc");
    std::free(block);

    char *copy = xstrdup("text");
    EXPECT_STREQ(copy, "text");
    std::free(copy);
}

TEST(Fatal, WritesOneLineAndExitsWithOne)
{
    static char name[] = "tool";
    Outcome o = run_child([] {
        progname = name;
        fatal("%s: %d%% of %s", "a:b", 50, "it");
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "tool: a:b: 50% of it\n");
    EXPECT_EQ(o.out, "");

    o = run_child([] {
        progname = nullptr;
        fatal("no name yet");
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "(null): no name yet\n");
}

// AddressSanitizer adds a warning of its own ahead of the message.
std::string without_sanitizer_notes(const std::string &text)
{
#ifdef FILECRC_SANITIZED
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 2, "==") != 0)
            kept += text.substr(at, end - at);
        at = end;
    }
    return kept;
#else
    return text;
#endif
}

TEST(Fatal, AllocationFailureEndsTheProgram)
{
    static char name[] = "tool";
    static void *volatile kept;  // stays reachable when xrealloc ends the program
    // More than any address space holds (past PTRDIFF_MAX): null at once,
    // in 32-bit builds too.
    constexpr std::size_t huge = SIZE_MAX - 4096;
    const std::function<void()> bodies[] = {
        [] { volatile std::size_t n = huge; std::free(xmalloc(n)); },
        [] { volatile std::size_t n = huge; std::free(xrealloc(nullptr, n)); },
        [] {
            volatile std::size_t n = huge;
            kept = xmalloc(8);
            std::free(xrealloc(kept, n));
        },
    };
    for (const auto &body : bodies) {
        Outcome o = run_child([&body] {
            progname = name;
            body();
        });
        EXPECT_EQ(o.status, 1) << o;
        EXPECT_EQ(without_sanitizer_notes(o.err), "tool: Memory allocate error\n");
    }
}

TEST(Xfopen, OpensOrEndsTheProgram)
{
    std::FILE *f = xfopen("/dev/null", "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    static char name[] = "tool";
    Outcome o = run_child([] {
        progname = name;
        xfopen("/nonexistent/100%s%d.txt", "r");
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "tool: Cannot open /nonexistent/100%s%d.txt\n");
}

// ---------------------------------------------------------------------------
// Line input.

std::vector<std::string> read_lines(const std::string &input)
{
    std::vector<std::string> lines;
    std::FILE *f = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    if (input.empty())  // fmemopen of no bytes is not portable
        f = std::fopen("/dev/null", "r");
    EXPECT_NE(f, nullptr);
    while (char *line = fgets_line(f)) {
        lines.emplace_back(line);
        std::free(line);
    }
    EXPECT_TRUE(std::feof(f));
    std::fclose(f);
    return lines;
}

TEST(FgetsLine, Cases)
{
    const std::string a254(254, 'a'), a255(255, 'a'), a300(300, 'a'), a1000(1000, 'a');
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"abc\n", {"abc\n"}},
        {"abc", {"abc"}},
        {"abc\ndef\n\nx", {"abc\n", "def\n", "\n", "x"}},
        {a254 + "\n", {a254 + "\n"}},
        {a254, {a254}},
        {a255 + "\n", {a255 + "\n"}},
        {a255, {a255 + "\n"}},  // a full last chunk gets its newline
        {a300 + "\n", {a300 + "\n"}},
        {a300, {a300}},
        {a1000 + "\n" + "b\n", {a1000 + "\n", "b\n"}},
        {a1000, {a1000}},
        {std::string(510, 'c'), {std::string(510, 'c') + "\n"}},
        {"ab" + std::string(1, '\0') + "cd\nef\n", {"ab", "ef\n"}},  // the rest of that read is lost
        {std::string(1, '\0') + "x\nnext\n", {"", "next\n"}},
        {"dos\r\nline\r\n", {"dos\r\n", "line\r\n"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_lines(c.input), c.lines) << "input of " << c.input.size() << " bytes";
}

// The block starts at 256 bytes, grows by 256 for every full chunk that does
// not end the line, and is cut to the line's length at the end.
TEST(FgetsLine, BlockGrowsByAChunkAndEndsAtTheLength)
{
#ifdef FILECRC_SANITIZED
    GTEST_SKIP() << "allocation sizes are not recorded in sanitizer builds";
#else
    const std::string a255(255, 'a'), a1000(1000, 'a');
    struct Case {
        std::string input;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"abc\n", {256, 5}},
        {"abc", {256, 4}},
        {std::string(254, 'a') + "\n", {256, 256}},
        {a255 + "\n", {256, 511, 257}},
        {a255, {256, 511, 257}},  // the added newline
        {std::string(300, 'a'), {256, 511, 301}},
        {a1000 + "\n", {256, 511, 766, 1021, 1002}},
    };
    for (Case &c : cases) {
        std::FILE *f = fmemopen(&c.input[0], c.input.size(), "r");
        ASSERT_NE(f, nullptr);
        static char stream_buffer[8192];
        setvbuf(f, stream_buffer, _IOFBF, sizeof stream_buffer);
        std::vector<std::size_t> sizes;
        sizes.reserve(64);
        recording = &sizes;
        char *line = fgets_line(f);
        recording = nullptr;
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(sizes, c.sizes) << c.input.size() << " bytes";
        std::free(line);
        std::fclose(f);
    }
#endif
}

// A stream whose reads fail once a given number of bytes has been served.
struct FailingSource {
    std::string data;
    std::size_t served = 0, fail_after = 0;
};

ssize_t failing_read(void *cookie, char *buf, std::size_t size)
{
    auto *s = static_cast<FailingSource *>(cookie);
    if (s->served >= s->fail_after) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min({size, s->fail_after - s->served, s->data.size() - s->served});
    std::memcpy(buf, s->data.data() + s->served, n);
    s->served += n;
    return static_cast<ssize_t>(n);
}

TEST(FgetsLine, ReadErrorDropsThePartialLine)
{
    FailingSource source{std::string(600, 'x'), 0, 255};
    cookie_io_functions_t io{failing_read, nullptr, nullptr, nullptr};
    std::FILE *f = fopencookie(&source, "r", io);
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(fgets_line(f), nullptr);
    EXPECT_EQ(source.served, 255u);  // one full chunk went in before the failure
    EXPECT_FALSE(std::feof(f));
    EXPECT_TRUE(std::ferror(f));
    std::fclose(f);
}

}  // namespace

namespace {

// Read buffers start on a page boundary, and the block they are cut from
// must be long enough wherever the allocator put it.
TEST(Platform, PageAlignedStaysInsideItsBlock)
{
    const std::size_t page = page_size();
    ASSERT_GE(page, 512u);
    ASSERT_EQ(page & (page - 1), 0u) << "a power of two";
    auto *base = static_cast<unsigned char *>(std::aligned_alloc(page, 3 * page));
    ASSERT_NE(base, nullptr);
    // Already aligned: the block itself, not the next page.
    EXPECT_EQ(page_aligned(base), base);
    // Anywhere in the page before a boundary: that boundary, never further
    // than page - 1 bytes on.
    for (std::size_t off : {std::size_t{1}, std::size_t{7}, page / 2, page - 1})
        EXPECT_EQ(page_aligned(base + off), base + page) << off;
    EXPECT_EQ(page_aligned(base + page), base + page);
    std::free(base);
}

}  // namespace

// The harness itself: a program that writes without end is stopped once
// its output passes any test's, and says so, rather than fill memory.
TEST(Harness, ARunThatWritesForeverIsStopped)
{
    if (under_emulator())
        GTEST_SKIP() << "yes is this machine's program, not the emulated one's";
    Launch l;
    l.exe = "/usr/bin/yes";
    l.argv = {"yes"};
    l.timeout_seconds = 60;
    const Outcome o = run_program(l);
    EXPECT_TRUE(o.too_long);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, 128 + 9);
}
