// updcrc.cpp - single-byte CRC steps, the block routines and the choice of
// the path they run on, and the portable sixteen-bytes-per-step path.
//
// 16-bit CRC: generator x^16 + x^12 + x^5 + 1 (0x1021), bits most
//   significant first, no reflection.  Step: r' = (r << 8) ^ crctable[r >> 8]
//   ^ b, which is (r * x^8 + b) mod G16: the byte is added after the lookup.
//   Over a message M of n bytes from preset r0 the result is
//   (r0 * x^(8n) + M(x)) mod G16.  From preset 0, "123456789" gives 0xBEEF;
//   followed by two zero bytes it gives 0x31C3, the CRC-16/XMODEM check value.
// 32-bit CRC: the reflected CRC-32, generator 0x04C11DB7 (0xEDB88320
//   reflected).  Step: r' = (r >> 8) ^ crc32table[(r ^ b) & 0xFF].  From
//   preset 0xFFFFFFFF, "123456789" gives 0x340BC6D9 (CRC-32/JAMCRC); its
//   complement 0xCBF43926 is the common CRC-32.  No final complement here.
#include "updcrc.h"

#include <atomic>
#include <cstddef>

#include "crcmath.h"
#include "crcpath.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

std::uint16_t updcrc(unsigned int c, unsigned int crc)
{
    unsigned char byte = static_cast<unsigned char>(c);
    return crc16_bytes(&byte, 1, static_cast<std::uint16_t>(crc));
}

std::uint32_t updcrc32(unsigned int c, std::uint32_t crc)
{
    unsigned char byte = static_cast<unsigned char>(c);
    return crc32_bytes(&byte, 1, crc);
}

// ---------------------------------------------------------------------------
// Portable path: slicing by sixteen.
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

// Compilers like to turn a tree of XORs back into one long chain; an empty
// asm makes a partial result a value of its own that they must keep.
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
        r = keep(keep(t0 ^ t1) ^ keep(t2 ^ t3)) ^ keep(keep(t4 ^ t5) ^ keep(t6 ^ t7)) ^ t8;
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

// ---------------------------------------------------------------------------
// Choosing the path.  The block routines call through two pointers that are
// set once, on first use, to the fastest path this processor runs; every
// path gives the same results, so a race between two first calls is
// harmless, and relaxed atomics keep it well defined.
namespace {

using block16_fn = std::uint16_t (*)(const unsigned char *, std::size_t, std::uint16_t);
using block32_fn = std::uint32_t (*)(const unsigned char *, std::size_t, std::uint32_t);

std::atomic<block16_fn> run16{nullptr};
std::atomic<block32_fn> run32{nullptr};
std::atomic<crc_path> active{crc_path_auto};

crc_path fastest_path()
{
#if FILECRC_X86
    if (cpu_has_vpclmul())
        return crc_path_vpclmul;
    if (cpu_has_pclmul())
        return crc_path_pclmul;
#endif
    return crc_path_slice16;
}

std::uint16_t crc16_bytes_fn(const unsigned char *p, std::size_t n, std::uint16_t crc)
{
    return crc16_bytes(p, n, crc);
}

std::uint32_t crc32_bytes_fn(const unsigned char *p, std::size_t n, std::uint32_t crc)
{
    return crc32_bytes(p, n, crc);
}

block16_fn path_fn16(crc_path path)
{
    switch (path) {
    case crc_path_byte: return crc16_bytes_fn;
    case crc_path_slice16: return crc16_slice16;
#if FILECRC_X86
    case crc_path_pclmul: return crc16_pclmul;
    case crc_path_vpclmul: return crc16_vpclmul;
#endif
    default: return nullptr;
    }
}

block32_fn path_fn32(crc_path path)
{
    switch (path) {
    case crc_path_byte: return crc32_bytes_fn;
    case crc_path_slice16: return crc32_slice16;
#if FILECRC_X86
    case crc_path_pclmul: return crc32_pclmul;
    case crc_path_vpclmul: return crc32_vpclmul;
#endif
    default: return nullptr;
    }
}

// The pointer in run, chosen on first use.
template <typename Fn>
Fn current(std::atomic<Fn> &run)
{
    Fn f = run.load(std::memory_order_relaxed);
    if (!f) {
        crc_select_path(crc_path_auto);
        f = run.load(std::memory_order_relaxed);
    }
    return f;
}

}  // namespace

bool crc_path_available(crc_path path)
{
    switch (path) {
    case crc_path_auto:
    case crc_path_byte:
    case crc_path_slice16: return true;
#if FILECRC_X86
    case crc_path_pclmul: return cpu_has_pclmul();
    case crc_path_vpclmul: return cpu_has_vpclmul();
#endif
    default: return false;
    }
}

bool crc_select_path(crc_path path)
{
    if (path == crc_path_auto)
        path = fastest_path();
    if (!crc_path_available(path))
        return false;
    run16.store(path_fn16(path), std::memory_order_relaxed);
    run32.store(path_fn32(path), std::memory_order_relaxed);
    active.store(path, std::memory_order_relaxed);
    return true;
}

crc_path crc_active_path()
{
    if (!run32.load(std::memory_order_relaxed))
        crc_select_path(crc_path_auto);
    return active.load(std::memory_order_relaxed);
}

const char *crc_path_name(crc_path path)
{
    switch (path) {
    case crc_path_auto: return "auto";
    case crc_path_byte: return "byte";
    case crc_path_slice16: return "slice16";
    case crc_path_pclmul: return "pclmul";
    case crc_path_vpclmul: return "vpclmul";
    }
    return "unknown";
}

std::uint16_t mkcrc(const void *block, std::int32_t count, unsigned int crc)
{
    std::uint16_t r = static_cast<std::uint16_t>(crc & 0xFFFFu);
    if (count <= 0)
        return r;
    return current(run16)(static_cast<const unsigned char *>(block),
                          static_cast<std::size_t>(count), r);
}

std::uint32_t mkcrc32(const void *block, std::int32_t count, std::uint32_t crc)
{
    if (count <= 0)
        return crc;
    return current(run32)(static_cast<const unsigned char *>(block),
                          static_cast<std::size_t>(count), crc);
}
