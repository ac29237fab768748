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
// Bytes are taken one at a time, so the host's byte order does not matter.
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

}  // namespace

std::uint16_t crc16_slice16(const unsigned char *p, std::size_t n, std::uint16_t crc)
{
    unsigned r = crc;
    for (; n >= 16; n -= 16, p += 16) {
        r = slice16[15][r >> 8] ^ slice16[14][r & 0xFFu] ^
            slice16[13][p[0]] ^ slice16[12][p[1]] ^ slice16[11][p[2]] ^ slice16[10][p[3]] ^
            slice16[9][p[4]] ^ slice16[8][p[5]] ^ slice16[7][p[6]] ^ slice16[6][p[7]] ^
            slice16[5][p[8]] ^ slice16[4][p[9]] ^ slice16[3][p[10]] ^ slice16[2][p[11]] ^
            slice16[1][p[12]] ^ slice16[0][p[13]] ^ (unsigned{p[14]} << 8) ^ p[15];
    }
    return crc16_bytes(p, n, static_cast<std::uint16_t>(r));
}

std::uint32_t crc32_slice16(const unsigned char *p, std::size_t n, std::uint32_t crc)
{
    for (; n >= 16; n -= 16, p += 16) {
        crc = slice32[15][p[0] ^ (crc & 0xFFu)] ^ slice32[14][p[1] ^ ((crc >> 8) & 0xFFu)] ^
              slice32[13][p[2] ^ ((crc >> 16) & 0xFFu)] ^ slice32[12][p[3] ^ (crc >> 24)] ^
              slice32[11][p[4]] ^ slice32[10][p[5]] ^ slice32[9][p[6]] ^ slice32[8][p[7]] ^
              slice32[7][p[8]] ^ slice32[6][p[9]] ^ slice32[5][p[10]] ^ slice32[4][p[11]] ^
              slice32[3][p[12]] ^ slice32[2][p[13]] ^ slice32[1][p[14]] ^ slice32[0][p[15]];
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

block16_fn current16()
{
    block16_fn f = run16.load(std::memory_order_relaxed);
    if (!f) {
        crc_select_path(crc_path_auto);
        f = run16.load(std::memory_order_relaxed);
    }
    return f;
}

block32_fn current32()
{
    block32_fn f = run32.load(std::memory_order_relaxed);
    if (!f) {
        crc_select_path(crc_path_auto);
        f = run32.load(std::memory_order_relaxed);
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
    return current16()(static_cast<const unsigned char *>(block),
                       static_cast<std::size_t>(count), r);
}

std::uint32_t mkcrc32(const void *block, std::int32_t count, std::uint32_t crc)
{
    if (count <= 0)
        return crc;
    return current32()(static_cast<const unsigned char *>(block),
                       static_cast<std::size_t>(count), crc);
}
