// The CRC engine: its tables, the single-byte steps, the block routines'
// edge cases, the processor query, and every path held against a
// bit-at-a-time reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "crc_path.h"
#include "reference.h"
#include "updcrc.h"

namespace {

// The step functions take one message byte as an unsigned number. Reading a literal through this
// cast yields 0x80 to 0xFF for its high bytes, where a plain char may be negative.
const unsigned char *bytes(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// The standard fixes the output of std::mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated. Each byte is the low eight bits of one draw.
std::vector<unsigned char> random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

TEST(Tables, EveryEntryFollowsItsRule)
{
    // Each entry is rebuilt by eight single-bit steps. The 16-bit table works from the top bit
    // down, so the index starts in the high byte; the 32-bit one is reflected, so the index starts
    // in the low byte.
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r16 = i << 8;
        std::uint32_t r32 = i;
        for (int k = 0; k < 8; ++k) {
            // The mask drops what is shifted past bit 15, since unsigned is wider than the CRC.
            // For index 0x80 the value runs 0x8000, 0x1021, 0x2042, 0x4084, 0x8108, 0x1231,
            // 0x2462, 0x48C4, 0x9188.
            r16 = (r16 & 0x8000u) ? ((r16 << 1) ^ 0x1021u) & 0xFFFFu : (r16 << 1) & 0xFFFFu;
            r32 = (r32 & 1u) ? (r32 >> 1) ^ 0xEDB88320u : r32 >> 1;
        }
        ASSERT_EQ(crctable[i], r16) << "crctable[" << i << "]";
        ASSERT_EQ(crc32table[i], r32) << "crc32table[" << i << "]";
    }
    // Fixed entries as well, so that a mistake shared by the table and the loop above would still
    // show.
    EXPECT_EQ(crctable[0x80], 0x9188);
    EXPECT_EQ(crctable[0xFF], 0x1EF0);
    EXPECT_EQ(crc32table[1], 0x77073096u);
    EXPECT_EQ(crc32table[0xFF], 0x2D02EF8Du);
}

TEST(Steps, CheckValuesAndSignedBytes)
{
    std::uint32_t c32 = 0xFFFFFFFF;
    unsigned c16 = 0;
    for (const unsigned char *p = bytes("123456789"); *p; ++p) {
        c32 = updcrc32(*p, c32);
        c16 = updcrc(*p, c16);
    }
    // The steps apply no final inversion: this is the complement of the usual CRC-32 check value
    // 0xCBF43926.
    EXPECT_EQ(c32, 0x340BC6D9u);
    // updcrc takes message bits in at the low end, so the last two bytes have not yet been through
    // the polynomial. Two zero bytes push them through and give the familiar check value on the
    // next line.
    EXPECT_EQ(c16, 0xBEEFu);
    EXPECT_EQ(updcrc(0, updcrc(0, c16)), 0x31C3u);  // CRC-16/XMODEM

    // From 0 the byte 0x80 shifts down seven times to 1, and the eighth step leaves the polynomial
    // itself.
    EXPECT_EQ(updcrc32(0x80, 0), 0xEDB88320u);
    const signed char negative = -100;  // counts as 0x9C
    // The conversion sign-extends -100 to 0xFFFFFF9C. The step must use only the low byte, or it
    // would index far outside its table.
    EXPECT_EQ(updcrc32(static_cast<unsigned>(negative), 0x12345678), updcrc32(0x9C, 0x12345678));
    EXPECT_EQ(updcrc(static_cast<unsigned>(negative), 0x1234), updcrc(0x9C, 0x1234));
    // Only the low 16 bits of the running value count.
    EXPECT_EQ(updcrc(0x41, 0x10000), updcrc(0x41, 0));
    EXPECT_EQ(updcrc(0x41, 0xFFFFABCD), updcrc(0x41, 0xABCD));
}

TEST(Blocks, EmptyAndNegativeCountsReadNothing)
{
    // With a null pointer any read would crash the test. INT32_MIN is there because it has no
    // positive counterpart, and as an unsigned size it would be huge.
    for (std::int32_t count : {0, -1, -5, INT32_MIN}) {
        EXPECT_EQ(mkcrc32(nullptr, count, 0xFFFFFFFF), 0xFFFFFFFFu);
        EXPECT_EQ(mkcrc32(nullptr, count, 0x12345678), 0x12345678u);
        EXPECT_EQ(mkcrc(nullptr, count, 0), 0u);
        // Even with nothing to read, the 16-bit routine cuts its preset down to 16 bits.
        EXPECT_EQ(mkcrc(nullptr, count, 0x1ABCD), 0xABCDu);
    }
}

TEST(Blocks, KnownValuesAndSplits)
{
    EXPECT_EQ(mkcrc32("123456789", 9, 0xFFFFFFFF), 0x340BC6D9u);
    EXPECT_EQ(mkcrc("123456789", 9, 0), 0xBEEFu);
    // The two zeros are counted in the 11 and flush the last message bytes out, as the two extra
    // single steps do above.
    EXPECT_EQ(mkcrc("123456789\0\0", 11, 0), 0x31C3u);
    // The inner call runs first and its result is the outer call's preset, so a message may be cut
    // anywhere without finishing or restarting the value.
    EXPECT_EQ(mkcrc32("56789", 5, mkcrc32("1234", 4, 0xFFFFFFFF)), 0x340BC6D9u);
    EXPECT_EQ(mkcrc("56789", 5, mkcrc("1234", 4, 0)), 0xBEEFu);
    // From all ones, leading zero bytes do change the value. From 0 in the 16-bit form, on the
    // next lines, they leave it at 0, and a final byte 1 simply lands in the low end.
    EXPECT_EQ(mkcrc32("\0\0\0\0", 4, 0xFFFFFFFF), 0xDEBB20E3u);
    EXPECT_EQ(mkcrc("\0\0\0\0", 4, 0), 0u);
    EXPECT_EQ(mkcrc("\0\0\0\1", 4, 0), 1u);
    // One or two bytes from 0 are those bytes as a big-endian number.
    EXPECT_EQ(mkcrc("\x9C", 1, 0), 0x9Cu);
    EXPECT_EQ(mkcrc("\xAB\xCD", 2, 0), 0xABCDu);
    EXPECT_EQ(mkcrc("A", 1, 0x10000), mkcrc("A", 1, 0));
}

// ---------------------------------------------------------------------------
// Every path, called directly, against the bit-at-a-time reference.

class EachPath : public ::testing::TestWithParam<std::size_t> {
protected:
    // Runs before every test of the suite, so a path whose instructions this processor lacks is
    // reported as skipped and is never called.
    void SetUp() override
    {
        if (!crc_available(path()))
            GTEST_SKIP() << path().name << " is not available on this machine";
    }
    // GetParam is valid only while a parameterized test is running, so this and the two helpers
    // below cannot be used outside one.
    static const crc_path &path() { return crc_paths[GetParam()]; }
    static std::uint32_t run32(const unsigned char *p, std::size_t n, std::uint32_t crc)
    {
        return path().run32(p, n, crc);
    }
    // Takes the preset as 32 bits so that the tests can hand over either width's draw alike; only
    // the low 16 bits go on to the path.
    static std::uint16_t run16(const unsigned char *p, std::size_t n, std::uint32_t crc)
    {
        return path().run16(p, n, static_cast<std::uint16_t>(crc));
    }
};

// All lengths 0 to 2048 at every alignment 0 to 63, a new random preset for
// each alignment.  The reference runs once per preset over the longest
// message; its prefix values serve every length.
TEST_P(EachPath, AllLengthsAndAlignments)
{
    const std::size_t longest = 2048;
    const std::vector<unsigned char> data = random_bytes(longest, 1);
    // The furthest message starts at offset 63 and ends at 63 + 2048 = 2111, within the 2176 bytes
    // here. Sixty-four consecutive offsets meet every remainder modulo 64, wherever the vector
    // itself begins.
    std::vector<unsigned char> buffer(longest + 64 + 64);
    std::mt19937 gen(2);
    for (std::size_t align = 0; align < 64; ++align) {
        const std::uint32_t p32 = gen();
        const std::uint32_t p16 = gen() & 0xFFFF;
        unsigned char *at = buffer.data() + align;
        std::memcpy(at, data.data(), longest);
        std::uint32_t r32 = p32;
        std::uint16_t r16 = static_cast<std::uint16_t>(p16);
        // The comparison comes before the step, so length 0 is tested against the bare preset. The
        // exit stands in the middle because one more reference step would read data[2048], past
        // the end.
        for (std::size_t len = 0;; ++len) {
            ASSERT_EQ(run32(at, len, p32), r32) << "length " << len << " alignment " << align;
            ASSERT_EQ(run16(at, len, p16), r16) << "length " << len << " alignment " << align;
            if (len == longest)
                break;
            r32 = ref32(data.data() + len, 1, r32);
            r16 = ref16(data.data() + len, 1, r16);
        }
    }
}

// Memory whose last usable byte is followed by a page that cannot be read,
// so that reading a single byte past a message's end crashes the test.
struct GuardedBuffer {
    // Null when the memory could not be had, which the caller must check before using it. Messages
    // are placed by counting back from here.
    unsigned char *end = nullptr;  // first byte of the guard page
    std::size_t usable = 0;
};

// Maps one page more than asked for and takes all access away from the last one. On failure the
// result is the default, with a null end; on success the mapping stays for the life of the
// process.
GuardedBuffer guarded(std::size_t usable_pages)
{
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    auto *base = static_cast<unsigned char *>(
        VirtualAlloc(nullptr, (usable_pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // VirtualProtect fails without a place to store the old protection, though the value is not
    // used here.
    DWORD old;
    if (!base || !VirtualProtect(base + usable_pages * page, page, PAGE_NOACCESS, &old))
        return {};
#else
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, (usable_pages + 1) * page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return {};
    auto *base = static_cast<unsigned char *>(map);
    if (mprotect(base + usable_pages * page, page, PROT_NONE) != 0)
        return {};
#endif
    return {base + usable_pages * page, usable_pages * page};
}

// Each message ends at the last byte before the guard page: lengths 0 to
// 2100 (so every start alignment and every tail length), and a few around
// the tool's read size.
TEST_P(EachPath, MessagesThatEndAtAGuardPage)
{
    // Static, so that the mapping is made once and shared by the runs for all paths. With
    // 4096-byte pages, 17 of them give 69632 bytes, enough for the longest message below.
    static const GuardedBuffer buffer = guarded(17);
    ASSERT_NE(buffer.end, nullptr);
    ASSERT_GE(buffer.usable, 64200u);
    const std::vector<unsigned char> data = random_bytes(buffer.usable, 5);
    std::memcpy(buffer.end - buffer.usable, data.data(), buffer.usable);
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 2100; ++len)
        lengths.push_back(len);
    for (std::size_t len = 63990; len <= 64010; ++len)
        lengths.push_back(len);
    std::mt19937 gen(6);
    for (std::size_t len : lengths) {
        // For length 0 this is the guard page's own first byte, so a path that touches memory for
        // an empty message crashes too.
        const unsigned char *at = buffer.end - len;
        const std::uint32_t p32 = gen(), p16 = gen() & 0xFFFF;
        ASSERT_EQ(run32(at, len, p32), ref32(at, len, p32)) << "length " << len;
        ASSERT_EQ(run16(at, len, p16), ref16(at, len, p16)) << "length " << len;
    }
}

TEST_P(EachPath, AroundTheReadSizeWithRandomSplits)
{
    const std::size_t longest = 64200;
    // The spare 64 bytes leave room for the start to move by up to 63 while the longest message
    // still fits.
    const std::vector<unsigned char> data = random_bytes(longest + 64, 3);
    std::mt19937 gen(4);
    // A step of 7 is odd, so the 58 lengths tried all leave different remainders modulo 64 and
    // meet many different tails.
    for (std::size_t len = 63800; len <= longest; len += 7) {
        const std::size_t align = gen() % 64;
        const std::uint32_t p32 = gen(), p16 = gen() & 0xFFFF;
        const unsigned char *at = data.data() + align;
        const std::uint32_t want32 = ref32(at, len, p32);
        const std::uint16_t want16 = ref16(at, len, p16);
        ASSERT_EQ(run32(at, len, p32), want32) << len;
        ASSERT_EQ(run16(at, len, p16), want16) << len;

        // The same message in random pieces, each call given the last result.
        std::uint32_t c32 = p32;
        std::uint16_t c16 = static_cast<std::uint16_t>(p16);
        for (std::size_t done = 0; done < len;) {
            // About a third of the pieces are shorter than 40 bytes, some of them empty, and the
            // rest run up to 2999. Long and short routines thus hand the value to each other, and
            // an empty piece must leave it alone.
            std::size_t piece = gen() % 3 == 0 ? gen() % 40 : gen() % 3000;
            if (piece > len - done)
                piece = len - done;
            c32 = run32(at + done, piece, c32);
            c16 = run16(at + done, piece, c16);
            done += piece;
        }
        ASSERT_EQ(c32, want32) << len;
        ASSERT_EQ(c16, want16) << len;
    }
}

// The parameter is an index into crc_paths, so a path added to that table is tested without a
// change here. GoogleTest wants each name unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engine, EachPath, ::testing::Range<std::size_t>(0, crc_path_count),
                         [](const ::testing::TestParamInfo<std::size_t> &info) {
                             return std::string(crc_paths[info.param].name);
                         });

// ---------------------------------------------------------------------------
// Carrying a value across zero bytes, and joining the values of two parts.

TEST(Shift, MatchesZeroBytesThroughTheBlockRoutines)
{
    const std::vector<unsigned char> zeros(70000, 0);
    std::mt19937 gen(8);
    std::vector<std::size_t> lengths = {0, 1, 2, 3, 4, 15, 16, 17, 64000, 70000};
    // The modulus is 70001 so that the full 70000 zeros can be drawn too; anything longer would
    // read past the vector.
    for (int i = 0; i < 40; ++i)
        lengths.push_back(gen() % 70001);
    for (std::size_t len : lengths) {
        const std::uint32_t r32 = gen();
        const auto r16 = static_cast<std::uint16_t>(gen());
        const auto n = static_cast<std::int32_t>(len);
        ASSERT_EQ(crc32_shift(r32, len), mkcrc32(zeros.data(), n, r32)) << len;
        ASSERT_EQ(crc16_shift(r16, len), mkcrc(zeros.data(), n, r16)) << len;
    }
    // Carrying the check value over four zeros must equal running the 13-byte message, nine digits
    // and the four zeros written out.
    EXPECT_EQ(crc32_shift(0x340BC6D9, 4), mkcrc32("123456789\0\0\0\0", 13, 0xFFFFFFFF));
    EXPECT_EQ(crc32_shift(0, 12345), 0u);
    EXPECT_EQ(crc16_shift(0, 12345), 0u);
}

// Past 2^32 bytes, against the reference's own matrix powers.
TEST(Shift, LengthsPastFourGiB)
{
    std::mt19937_64 gen(9);
    // A length cut to 32 bits would turn 2^32 into 0 and leave the value unchanged. The last one
    // sets all 64 bits. The block routines cannot serve as reference here, as their count is a
    // signed 32-bit number.
    std::vector<std::uint64_t> lengths = {(1ull << 32) - 1, 1ull << 32, (1ull << 32) + 1,
                                          (1ull << 40) + 64000, ~0ull};
    for (int i = 0; i < 10; ++i)
        lengths.push_back(gen());
    for (std::uint64_t len : lengths) {
        const auto r32 = static_cast<std::uint32_t>(gen());
        const auto r16 = static_cast<std::uint16_t>(gen());
        ASSERT_EQ(crc32_shift(r32, len), ref_zeros(false, r32, len)) << len;
        ASSERT_EQ(crc16_shift(r16, len), ref_zeros(true, r16, len)) << len;
    }
}

TEST(Shift, JoinsTheValuesOfTwoParts)
{
    const std::vector<unsigned char> data = random_bytes(100000, 10);
    std::mt19937 gen(11);
    for (int i = 0; i < 50; ++i) {
        const std::size_t len = gen() % data.size();
        // The split may be 0 or the whole length, so either part can be empty.
        const std::size_t split = gen() % (len + 1);
        const auto a = static_cast<std::int32_t>(split), b = static_cast<std::int32_t>(len - split);
        const std::uint32_t p32 = gen();
        const auto p16 = static_cast<std::uint16_t>(gen());
        const unsigned char *second = data.data() + split;
        // The first part's value is carried over as many zeros as the second part has bytes, then
        // combined by XOR with the second part's value. The second part must start from 0, or the
        // preset would count twice.
        ASSERT_EQ(crc32_shift(mkcrc32(data.data(), a, p32), len - split) ^ mkcrc32(second, b, 0),
                  mkcrc32(data.data(), a + b, p32));
        ASSERT_EQ(crc16_shift(mkcrc(data.data(), a, p16), len - split) ^ mkcrc(second, b, 0),
                  mkcrc(data.data(), a + b, p16));
        // The same through the one switch between the widths.
        for (bool shortcrc : {false, true}) {
            const std::uint32_t preset = shortcrc ? p16 : p32;
            ASSERT_EQ(crc_join(shortcrc, crc_add(shortcrc, data.data(), a, preset),
                               crc_add(shortcrc, second, b, 0), len - split),
                      shortcrc ? mkcrc(data.data(), a + b, p16) : mkcrc32(data.data(), a + b, p32));
        }
    }
}

// ---------------------------------------------------------------------------
// Choosing the path.

TEST(PathChoice, TheBlockRoutinesRunOnThisProcessorsPath)
{
    // Compares addresses: both must be the same entry of the table, not merely entries that look
    // alike.
    EXPECT_EQ(&crc_chosen_path(), &crc_path_for(crc_features_here())) << crc_chosen_path().name;
    EXPECT_TRUE(crc_available(crc_chosen_path()));
}

// The path chosen for processors this machine need not be, from the words
// CPUID and XGETBV would give there.
TEST(PathChoice, FastestPathTheProcessorRuns)
{
    const std::uint32_t sse = (1u << 1) | (1u << 9) | (1u << 19);  // PCLMULQDQ, SSSE3, SSE4.1
    const std::uint32_t avx = (1u << 27) | (1u << 28);              // OSXSAVE, AVX
    // The words are, in order, the highest CPUID leaf, leaf 1 ECX, leaf 7 EBX and ECX, and XCR0.
    // 0x7 in the last says that the system saves the x87, SSE and AVX registers.
    const cpu_words everything = {7, sse | avx, 1u << 5, 1u << 10, 0x7};
    const cpu_words clmul_only = {7, sse, 0, 0, 0};
    const cpu_words nothing = {0, 0, 0, 0, 0};
#if FILECRC_X86
    EXPECT_STREQ(crc_path_for(cpu_features(everything)).name, "vpclmul");
    EXPECT_STREQ(crc_path_for(cpu_features(clmul_only)).name, "pclmul");
#else
    // The same words still describe an x86 processor, but a build for another one must choose the
    // portable path whatever they say.
    EXPECT_STREQ(crc_path_for(cpu_features(everything)).name, "slice16");
    EXPECT_STREQ(crc_path_for(cpu_features(clmul_only)).name, "slice16");
#endif
    EXPECT_STREQ(crc_path_for(cpu_features(nothing)).name, "slice16");
    // The byte path comes first in the table, yet a processor with no features is given slice16.
    EXPECT_STREQ(crc_paths[0].name, "byte");
}

// CPUID and XGETBV words of processors this machine need not be.
TEST(PathChoice, ProcessorFeaturesFromTheirWords)
{
    const std::uint32_t pclmul = 1u << 1, ssse3 = 1u << 9, sse41 = 1u << 19;
    const std::uint32_t osxsave = 1u << 27, avx = 1u << 28;
    const std::uint32_t avx2 = 1u << 5, vpclmul = 1u << 10;
    const std::uint32_t sse = pclmul | ssse3 | sse41, all1 = sse | osxsave | avx;
    // After the first two, each row takes something away from a processor that has everything.
    // Losing SSSE3 and SSE4.1 rules out both features; any other loss rules out only the wide one.
    // With XCR0 at 0x3 the AVX bit 2 is clear, and with highest leaf 6 the leaf 7 words must be
    // ignored although their bits are set.
    struct Case {
        const char *what;
        cpu_words words;
        unsigned features;
    } cases[] = {
        {"everything", {7, all1, avx2, vpclmul, 0x7}, cpu_pclmul | cpu_vpclmul},
        {"nothing", {0, 0, 0, 0, 0}, 0},
        {"PCLMULQDQ alone, no SSSE3 or SSE4.1", {7, pclmul | osxsave | avx, avx2, vpclmul, 0x7}, 0},
        {"PCLMULQDQ with SSE, no AVX", {7, sse | osxsave, avx2, vpclmul, 0x7}, cpu_pclmul},
        {"AVX, but the OS does not save YMM", {7, all1, avx2, vpclmul, 0x3}, cpu_pclmul},
        {"AVX, OSXSAVE off", {7, sse | avx, avx2, vpclmul, 0}, cpu_pclmul},
        {"no AVX2", {7, all1, 0, vpclmul, 0x7}, cpu_pclmul},
        {"no VPCLMULQDQ", {7, all1, avx2, 0, 0x7}, cpu_pclmul},
        {"leaf 7 not reported", {6, all1, avx2, vpclmul, 0x7}, cpu_pclmul},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cpu_features(c.words), c.features) << c.what;
}

}  // namespace
