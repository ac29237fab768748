// crc_slice16.cpp - the portable path: both CRCs sixteen bytes per step
// through tables derived when the tool is built.
//
// Same results as the byte steps of crc_path.h: the 16-bit CRC on generator
// 0x1021, most significant bit first, remainder (r * x^(8n) + M) mod G16,
// "123456789" from 0 giving 0xBEEF; the reflected 32-bit CRC on 0xEDB88320,
// "123456789" from 0xFFFFFFFF giving 0x340BC6D9.  Any processor, any byte
// order: every load is built from bytes.
//
// Both CRCs are linear over GF(2), so the effect of sixteen bytes on the
// running value is the XOR of the effect of each byte alone, shifted by the
// bytes that follow it.  Each table holds one such shifted effect.
//
// 32-bit: slice32[k][v] is the register after byte v followed by k zero
//   bytes, from 0: slice32[0] is crc32table, slice32[k][v] =
//   (slice32[k-1][v] >> 8) ^ crc32table[slice32[k-1][v] & 0xFF].  The running
//   value is XORed into the first four bytes, as the byte step would.
// 16-bit: slice16[k][v] = v * x^(8(k+2)) mod G16: slice16[0] is crctable, and
//   slice16[k][v] = (slice16[k-1][v] << 8) ^ crctable[slice16[k-1][v] >> 8]
//   (kept to 16 bits).  Sixteen bytes b0..b15 after value r give
//   r * x^128 + sum b_i * x^(8(15-i)) mod G16; the last two bytes need no
//   table, since b * x^8 and b are already below degree 16.
#include <array>

#include "crc_math.h"
#include "crc_path.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

using table16 = std::array<std::uint16_t, 256>;
using table32 = std::array<std::uint32_t, 256>;

constexpr std::array<table16, 16> build_slice16()
{
    std::array<table16, 16> t{};
    for (unsigned v = 0; v < 256; ++v)
        t[0][v] = crc16_rule(v);
    for (unsigned k = 1; k < 16; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            unsigned prev = t[k - 1][v];
            t[k][v] = static_cast<std::uint16_t>(((prev << 8) & 0xFFFFu) ^ t[0][prev >> 8]);
        }
    return t;
}

constexpr std::array<table32, 16> build_slice32()
{
    std::array<table32, 16> t{};
    for (unsigned v = 0; v < 256; ++v)
        t[0][v] = crc32_rule(v);
    for (unsigned k = 1; k < 16; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            std::uint32_t prev = t[k - 1][v];
            t[k][v] = (prev >> 8) ^ t[0][prev & 0xFFu];
        }
    return t;
}

constexpr std::array<table16, 16> slice16 = build_slice16();
constexpr std::array<table32, 16> slice32 = build_slice32();

// Eight bytes as one number, first byte lowest (le) or highest (be).  Built
// from the bytes, so the host's byte order does not matter; compilers turn
// each into a single load.
inline std::uint64_t load_le64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline std::uint64_t load_be64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

inline unsigned byte_at(std::uint64_t v, int k)  // k = 0: the lowest byte
{
    return static_cast<unsigned>(v >> (8 * k)) & 0xFFu;
}

// GCC turns the 32-bit tree of XORs back into one chain of sixteen; an empty
// asm makes a partial result a value of its own that it must keep.  Only
// the 32-bit loop gains by it: the 16-bit one's loads and XORs are
// scheduled well already, and the asm only costs registers (doc/design.md,
// "The engine").
template <typename T>
inline T keep(T v)
{
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

}  // namespace

// The sixteen lookups are XORed as a tree rather than a chain, so that the
// next step waits on a few XORs, not sixteen.
std::uint16_t crc16_slice16(const unsigned char *p, std::size_t n, std::uint16_t crc)
{
    unsigned r = crc;
    for (; n >= 16; n -= 16, p += 16) {
        const std::uint64_t a = load_be64(p), b = load_be64(p + 8);
        // Byte i of the group is multiplied by x^(8(15-i)): table 13 - i.
        const unsigned t0 = slice16[13][byte_at(a, 7)] ^ slice16[12][byte_at(a, 6)];
        const unsigned t1 = slice16[11][byte_at(a, 5)] ^ slice16[10][byte_at(a, 4)];
        const unsigned t2 = slice16[9][byte_at(a, 3)] ^ slice16[8][byte_at(a, 2)];
        const unsigned t3 = slice16[7][byte_at(a, 1)] ^ slice16[6][byte_at(a, 0)];
        const unsigned t4 = slice16[5][byte_at(b, 7)] ^ slice16[4][byte_at(b, 6)];
        const unsigned t5 = slice16[3][byte_at(b, 5)] ^ slice16[2][byte_at(b, 4)];
        const unsigned t6 = slice16[1][byte_at(b, 3)] ^ slice16[0][byte_at(b, 2)];
        const unsigned t7 = static_cast<unsigned>(b & 0xFFFFu);
        const unsigned t8 = slice16[15][r >> 8] ^ slice16[14][r & 0xFFu];
        r = ((t0 ^ t1) ^ (t2 ^ t3)) ^ ((t4 ^ t5) ^ (t6 ^ t7)) ^ t8;
    }
    return crc16_bytes(p, n, static_cast<std::uint16_t>(r));
}

std::uint32_t crc32_slice16(const unsigned char *p, std::size_t n, std::uint32_t crc)
{
    for (; n >= 16; n -= 16, p += 16) {
        const std::uint64_t a = load_le64(p) ^ crc, b = load_le64(p + 8);
        // Byte i of the group is followed by 15 - i more: table 15 - i.
        const std::uint32_t t0 = slice32[15][byte_at(a, 0)] ^ slice32[14][byte_at(a, 1)];
        const std::uint32_t t1 = slice32[13][byte_at(a, 2)] ^ slice32[12][byte_at(a, 3)];
        const std::uint32_t t2 = slice32[11][byte_at(a, 4)] ^ slice32[10][byte_at(a, 5)];
        const std::uint32_t t3 = slice32[9][byte_at(a, 6)] ^ slice32[8][byte_at(a, 7)];
        const std::uint32_t t4 = slice32[7][byte_at(b, 0)] ^ slice32[6][byte_at(b, 1)];
        const std::uint32_t t5 = slice32[5][byte_at(b, 2)] ^ slice32[4][byte_at(b, 3)];
        const std::uint32_t t6 = slice32[3][byte_at(b, 4)] ^ slice32[2][byte_at(b, 5)];
        const std::uint32_t t7 = slice32[1][byte_at(b, 6)] ^ slice32[0][byte_at(b, 7)];
        crc = keep(keep(t0 ^ t1) ^ keep(t2 ^ t3)) ^ keep(keep(t4 ^ t5) ^ keep(t6 ^ t7));
    }
    return crc32_bytes(p, n, crc);
}

