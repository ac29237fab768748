// crcpath.h - the engine's block routines, one per way of running them.
//
// Every routine here takes the block as bytes with an unsigned length and
// returns exactly what the byte steps of updcrc.cpp give over the same bytes,
// for every length, alignment and running value.  mkcrc and mkcrc32 call one
// of them through a pointer chosen once; tests call each directly.
#ifndef FILECRC_CRCPATH_H
#define FILECRC_CRCPATH_H

#include <cstddef>
#include <cstdint>

#include "updcrc.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define FILECRC_X86 1
#else
#define FILECRC_X86 0
#endif

// The byte steps in a loop: the reference the other paths are held to, and
// what they use for their last few bytes.
//
// 16-bit step: r' = (r * x^8 + b) mod G16.  The byte is XORed in after the
// lookup, so from preset 0 the result is the message itself modulo G16, not
// the message times x^16 as in the usual CRC-16/XMODEM.
inline std::uint16_t crc16_bytes(const unsigned char *p, std::size_t n, std::uint16_t crc)
{
    unsigned r = crc;
    for (std::size_t i = 0; i < n; ++i)
        r = ((r << 8) & 0xFFFFu) ^ crctable[r >> 8] ^ p[i];
    return static_cast<std::uint16_t>(r);
}

// 32-bit step: the standard reflected table step.
inline std::uint32_t crc32_bytes(const unsigned char *p, std::size_t n, std::uint32_t crc)
{
    for (std::size_t i = 0; i < n; ++i)
        crc = (crc >> 8) ^ crc32table[(crc ^ p[i]) & 0xFFu];
    return crc;
}

// Portable: sixteen bytes per step through tables derived at build time.
std::uint16_t crc16_slice16(const unsigned char *p, std::size_t n, std::uint16_t crc);
std::uint32_t crc32_slice16(const unsigned char *p, std::size_t n, std::uint32_t crc);

#if FILECRC_X86
// What the processor offers and the operating system saves (CPUID, XGETBV).
bool cpu_has_pclmul();   // PCLMULQDQ with SSSE3 and SSE4.1
bool cpu_has_vpclmul();  // VPCLMULQDQ on 256-bit registers with AVX2

std::uint16_t crc16_pclmul(const unsigned char *p, std::size_t n, std::uint16_t crc);
std::uint32_t crc32_pclmul(const unsigned char *p, std::size_t n, std::uint32_t crc);
std::uint16_t crc16_vpclmul(const unsigned char *p, std::size_t n, std::uint16_t crc);
std::uint32_t crc32_vpclmul(const unsigned char *p, std::size_t n, std::uint32_t crc);
#endif

#endif
