// crc_path.h - the engine's internals: the ways of running the block
// routines, the processor query that chooses among them, and the byte loops
// every way falls back on.
//
// Each way of running takes the block as bytes with an unsigned length and
// returns exactly what the byte steps below give over the same bytes, for
// every length, alignment and running value.  mkcrc and mkcrc32 call the
// fastest one this processor runs through a pointer chosen once; tests,
// benchmarks and fuzzers loop over crc_paths and call each one directly.
#ifndef FILECRC_CRC_PATH_H
#define FILECRC_CRC_PATH_H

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

using crc16_block_fn = std::uint16_t (*)(const unsigned char *p, std::size_t n, std::uint16_t crc);
using crc32_block_fn = std::uint32_t (*)(const unsigned char *p, std::size_t n, std::uint32_t crc);

// One way of running the block routines.
struct crc_path {
    const char *name;
    unsigned needs;  // the cpu_* features (below) it runs on; 0: any processor
    crc16_block_fn run16;
    crc32_block_fn run32;
};

// Every way this build has, slowest first; the block routines run on the
// last one the processor has the features for.  The first (byte) and second
// (slice16) are always there and need nothing.
extern const crc_path crc_paths[];
extern const std::size_t crc_path_count;
// The path for a processor with these features: the last one whose needs
// they cover, slice16 at the least.  A function of its argument alone, so
// that the choice can be held against any processor.
const crc_path &crc_path_for(unsigned features);
// cpu_features of this processor; 0 where this build has no accelerated path.
unsigned crc_features_here();
// Whether this processor runs path.
bool crc_available(const crc_path &path);
// The path mkcrc and mkcrc32 run on, chosen on first use.
const crc_path &crc_chosen_path();

// Portable: sixteen bytes per step through tables derived at build time
// (crc_slice16.cpp).
std::uint16_t crc16_slice16(const unsigned char *p, std::size_t n, std::uint16_t crc);
std::uint32_t crc32_slice16(const unsigned char *p, std::size_t n, std::uint32_t crc);

// The running value after bytes more zero bytes (crc_shift.cpp): what the
// value of one part of a message needs to be joined with the value of the
// part after it, taken from 0.  Value over A then B = shift(value over A,
// |B|) ^ value over B from 0.
std::uint16_t crc16_shift(std::uint16_t crc, std::uint64_t bytes);
std::uint32_t crc32_shift(std::uint32_t crc, std::uint64_t bytes);

// What the processor offers and the operating system saves, as CPUID and
// XGETBV report it (crc_cpu_x86.cpp).  cpu_features is a function of those
// words alone, so that it can be held against any processor.
struct cpu_words {
    std::uint32_t max_leaf;   // CPUID leaf 0, EAX
    std::uint32_t leaf1_ecx;  // CPUID leaf 1, ECX
    std::uint32_t leaf7_ebx;  // CPUID leaf 7 subleaf 0, EBX (0 where max_leaf < 7)
    std::uint32_t leaf7_ecx;  // CPUID leaf 7 subleaf 0, ECX (likewise)
    std::uint32_t xcr0;       // XGETBV(0), low word (0 where OSXSAVE is clear)
};
constexpr unsigned cpu_pclmul = 1u;   // PCLMULQDQ with SSSE3 and SSE4.1
constexpr unsigned cpu_vpclmul = 2u;  // VPCLMULQDQ on 256-bit registers with AVX2
unsigned cpu_features(const cpu_words &words);

#if FILECRC_X86
// cpu_features of this processor.
unsigned cpu_features_here();

std::uint16_t crc16_pclmul(const unsigned char *p, std::size_t n, std::uint16_t crc);
std::uint32_t crc32_pclmul(const unsigned char *p, std::size_t n, std::uint32_t crc);
std::uint16_t crc16_vpclmul(const unsigned char *p, std::size_t n, std::uint16_t crc);
std::uint32_t crc32_vpclmul(const unsigned char *p, std::size_t n, std::uint32_t crc);
#endif

#endif
