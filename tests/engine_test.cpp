// The CRC engine: its tables, the single-byte steps, the block routines'
// edge cases, and every path held against a bit-at-a-time reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reference.h"
#include "updcrc.h"

namespace {

const unsigned char *bytes(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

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
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r16 = i << 8;
        std::uint32_t r32 = i;
        for (int k = 0; k < 8; ++k) {
            r16 = (r16 & 0x8000u) ? ((r16 << 1) ^ 0x1021u) & 0xFFFFu : (r16 << 1) & 0xFFFFu;
            r32 = (r32 & 1u) ? (r32 >> 1) ^ 0xEDB88320u : r32 >> 1;
        }
        ASSERT_EQ(crctable[i], r16) << "crctable[" << i << "]";
        ASSERT_EQ(crc32table[i], r32) << "crc32table[" << i << "]";
    }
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
    EXPECT_EQ(c32, 0x340BC6D9u);
    EXPECT_EQ(~c32, 0xCBF43926u);
    EXPECT_EQ(c16, 0xBEEFu);
    EXPECT_EQ(updcrc(0, updcrc(0, c16)), 0x31C3u);  // CRC-16/XMODEM

    EXPECT_EQ(updcrc32(0x80, 0), 0xEDB88320u);
    const signed char negative = -100;  // counts as 0x9C
    EXPECT_EQ(updcrc32(static_cast<unsigned>(negative), 0x12345678), updcrc32(0x9C, 0x12345678));
    EXPECT_EQ(updcrc(static_cast<unsigned>(negative), 0x1234), updcrc(0x9C, 0x1234));
    // Only the low 16 bits of the running value count, and no more come back.
    EXPECT_EQ(updcrc(0x41, 0x10000), updcrc(0x41, 0));
    EXPECT_EQ(updcrc(0x41, 0xFFFFABCD), updcrc(0x41, 0xABCD));
    for (unsigned r = 0; r < 0x10000; r += 0x0101)
        ASSERT_LE(updcrc(0xFF, r), 0xFFFFu);
}

TEST(Blocks, EmptyAndNegativeCountsReadNothing)
{
    for (std::int32_t count : {0, -1, -5, INT32_MIN}) {
        EXPECT_EQ(mkcrc32(nullptr, count, 0xFFFFFFFF), 0xFFFFFFFFu);
        EXPECT_EQ(mkcrc32(nullptr, count, 0x12345678), 0x12345678u);
        EXPECT_EQ(mkcrc(nullptr, count, 0), 0u);
        EXPECT_EQ(mkcrc(nullptr, count, 0x1ABCD), 0xABCDu);
    }
}

TEST(Blocks, KnownValuesAndSplits)
{
    EXPECT_EQ(mkcrc32("123456789", 9, 0xFFFFFFFF), 0x340BC6D9u);
    EXPECT_EQ(mkcrc("123456789", 9, 0), 0xBEEFu);
    EXPECT_EQ(mkcrc("123456789\0\0", 11, 0), 0x31C3u);
    EXPECT_EQ(mkcrc32("56789", 5, mkcrc32("1234", 4, 0xFFFFFFFF)), 0x340BC6D9u);
    EXPECT_EQ(mkcrc("56789", 5, mkcrc("1234", 4, 0)), 0xBEEFu);
    EXPECT_EQ(mkcrc32("\0\0\0\0", 4, 0xFFFFFFFF), 0xDEBB20E3u);
    EXPECT_EQ(mkcrc("\0\0\0\0", 4, 0), 0u);
    EXPECT_EQ(mkcrc("\0\0\0\1", 4, 0), 1u);
    // One or two bytes from 0 are those bytes as a big-endian number.
    EXPECT_EQ(mkcrc("\x9C", 1, 0), 0x9Cu);
    EXPECT_EQ(mkcrc("\xAB\xCD", 2, 0), 0xABCDu);
    EXPECT_EQ(mkcrc("A", 1, 0x10000), mkcrc("A", 1, 0));
}

// ---------------------------------------------------------------------------
// Every path, selected in turn, against the bit-at-a-time reference.

class EachPath : public ::testing::TestWithParam<crc_path> {
protected:
    void SetUp() override
    {
        if (!crc_select_path(GetParam()))
            GTEST_SKIP() << crc_path_name(GetParam()) << " is not available on this machine";
        ASSERT_EQ(crc_active_path(), GetParam());
    }
    void TearDown() override { crc_select_path(crc_path_auto); }
};

// All lengths 0 to 2048 at every alignment 0 to 63, a new random preset for
// each alignment.  The reference runs once per preset over the longest
// message; its prefix values serve every length.
TEST_P(EachPath, AllLengthsAndAlignments)
{
    const std::size_t longest = 2048;
    const std::vector<unsigned char> data = random_bytes(longest, 1);
    std::vector<unsigned char> buffer(longest + 64 + 64);
    std::mt19937 gen(2);
    for (std::size_t align = 0; align < 64; ++align) {
        const std::uint32_t p32 = gen();
        const std::uint32_t p16 = gen() & 0xFFFF;
        unsigned char *at = buffer.data() + align;
        std::memcpy(at, data.data(), longest);
        std::uint32_t r32 = p32;
        std::uint16_t r16 = static_cast<std::uint16_t>(p16);
        for (std::size_t len = 0;; ++len) {
            const auto n = static_cast<std::int32_t>(len);
            ASSERT_EQ(mkcrc32(at, n, p32), r32) << "length " << len << " alignment " << align;
            ASSERT_EQ(mkcrc(at, n, p16), r16) << "length " << len << " alignment " << align;
            if (len == longest)
                break;
            r32 = ref32(data.data() + len, 1, r32);
            r16 = ref16(data.data() + len, 1, r16);
        }
    }
}

TEST_P(EachPath, AroundTheReadSizeWithRandomSplits)
{
    const std::size_t longest = 64200;
    const std::vector<unsigned char> data = random_bytes(longest + 64, 3);
    std::mt19937 gen(4);
    for (std::size_t len = 63800; len <= longest; len += 7) {
        const std::size_t align = gen() % 64;
        const std::uint32_t p32 = gen(), p16 = gen() & 0xFFFF;
        const unsigned char *at = data.data() + align;
        const std::uint32_t want32 = ref32(at, len, p32);
        const std::uint16_t want16 = ref16(at, len, p16);
        ASSERT_EQ(mkcrc32(at, static_cast<std::int32_t>(len), p32), want32) << len;
        ASSERT_EQ(mkcrc(at, static_cast<std::int32_t>(len), p16), want16) << len;

        // The same message in random pieces, each call given the last result.
        std::uint32_t c32 = p32;
        unsigned c16 = p16;
        for (std::size_t done = 0; done < len;) {
            std::size_t piece = gen() % 3 == 0 ? gen() % 40 : gen() % 3000;
            if (piece > len - done)
                piece = len - done;
            c32 = mkcrc32(at + done, static_cast<std::int32_t>(piece), c32);
            c16 = mkcrc(at + done, static_cast<std::int32_t>(piece), c16);
            done += piece;
        }
        ASSERT_EQ(c32, want32) << len;
        ASSERT_EQ(c16, want16) << len;
    }
}

// The tool's known results, as its checksum pass computes them: the length
// prefix, then reads of up to 64000 bytes.
TEST_P(EachPath, ToolResults)
{
    struct Case {
        std::string contents;
        std::uint32_t crc32;
        std::uint16_t crc16;
    };
    std::string counting(100000, '\0');
    for (std::size_t k = 0; k < counting.size(); ++k)
        counting[k] = static_cast<char>(k % 256);
    const Case cases[] = {
        {"", 0xdebb20e3, 0x0000},          {"a", 0x1a73686d, 0x0161},
        {"abc", 0xba4317bf, 0x4bb7},       {"123456789", 0x2163bf3f, 0xe7e6},
        {counting, 0x2343ff50, 0x35f6},
    };
    for (const Case &c : cases) {
        const auto length = static_cast<std::uint32_t>(c.contents.size());
        const unsigned char prefix[4] = {
            static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        std::uint32_t c32 = mkcrc32(prefix, 4, 0xFFFFFFFF);
        unsigned c16 = mkcrc(prefix, 4, 0);
        for (std::size_t at = 0; at < c.contents.size(); at += 64000) {
            const std::size_t n = std::min<std::size_t>(64000, c.contents.size() - at);
            c32 = mkcrc32(c.contents.data() + at, static_cast<std::int32_t>(n), c32);
            c16 = mkcrc(c.contents.data() + at, static_cast<std::int32_t>(n), c16);
        }
        EXPECT_EQ(c32, c.crc32) << c.contents.size() << " bytes";
        EXPECT_EQ(c16, c.crc16) << c.contents.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, EachPath,
                         ::testing::Values(crc_path_byte, crc_path_slice16, crc_path_pclmul,
                                           crc_path_vpclmul),
                         [](const ::testing::TestParamInfo<crc_path> &info) {
                             return std::string(crc_path_name(info.param));
                         });

TEST(PathChoice, AutoPicksTheFastestAvailable)
{
    ASSERT_TRUE(crc_select_path(crc_path_auto));
    const crc_path chosen = crc_active_path();
    EXPECT_NE(chosen, crc_path_auto);
    EXPECT_TRUE(crc_path_available(chosen));
    if (crc_path_available(crc_path_vpclmul))
        EXPECT_EQ(chosen, crc_path_vpclmul);
    else if (crc_path_available(crc_path_pclmul))
        EXPECT_EQ(chosen, crc_path_pclmul);
    else
        EXPECT_EQ(chosen, crc_path_slice16);
    EXPECT_FALSE(crc_select_path(static_cast<crc_path>(99)));
    EXPECT_EQ(crc_active_path(), chosen);
}

}  // namespace
