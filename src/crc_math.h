// crc_math.h - the two generator rules, and the arithmetic modulo each
// generator from which every table and folding constant of the engine is
// derived when the tool is built.
//
// Polynomials over GF(2) are held as integers whose bit k is the
// coefficient of x^k.  Everything here is evaluated when the tool is built,
// except the two multiplications, which the zero-byte shift (crc_shift.cpp)
// also runs while the tool runs, once per power it applies.
#ifndef FILECRC_CRC_MATH_H
#define FILECRC_CRC_MATH_H

#include <cstdint>

// G16 = x^16 + x^12 + x^5 + 1, the CCITT generator, without its x^16 term.
constexpr std::uint32_t crc16_generator = 0x1021;
// P32 = x^32 + x^26 + ... + 1, the CRC-32 generator, without its x^32 term,
// and the same bits reversed for the reflected (least significant first)
// form that the 32-bit routines use.
constexpr std::uint32_t crc32_generator = 0x04C11DB7;
constexpr std::uint32_t crc32_generator_reflected = 0xEDB88320;

// Entry i of the 16-bit table: i * x^16 mod G16, bits most significant
// first.  Shift i into the top byte and run eight steps of the division.
constexpr std::uint16_t crc16_rule(unsigned i)
{
    std::uint32_t r = (i & 0xFFu) << 8;
    for (int bit = 0; bit < 8; ++bit)
        r = (r & 0x8000u) ? (r << 1) ^ crc16_generator : r << 1;
    return static_cast<std::uint16_t>(r & 0xFFFFu);
}

// Entry i of the 32-bit table: the reflected division of i by P32, bits
// least significant first; zeros enter at the top.
constexpr std::uint32_t crc32_rule(unsigned i)
{
    std::uint32_t r = i & 0xFFu;
    for (int bit = 0; bit < 8; ++bit)
        r = (r & 1u) ? (r >> 1) ^ crc32_generator_reflected : r >> 1;
    return r;
}

// x^n mod G, for a generator of the given width (its x^width term implied).
constexpr std::uint64_t xpow_mod(unsigned n, unsigned width, std::uint64_t generator)
{
    const std::uint64_t top = std::uint64_t{1} << width;
    std::uint64_t r = 1;
    for (unsigned k = 0; k < n; ++k) {
        r <<= 1;
        if (r & top)
            r ^= top | generator;
    }
    return r;
}

// x^n mod G16 (degree below 16).
constexpr std::uint32_t xpow_mod_g16(unsigned n)
{
    return static_cast<std::uint32_t>(xpow_mod(n, 16, crc16_generator));
}

// x^n mod P32 (degree below 32), in the plain bit order.
constexpr std::uint32_t xpow_mod_p32(unsigned n)
{
    return static_cast<std::uint32_t>(xpow_mod(n, 32, crc32_generator));
}

// a * b mod G16, both of degree below 16, bit k the coefficient of x^k:
// Horner's rule over a's bits, highest first.
constexpr std::uint32_t mulmod_g16(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t p = 0;
    for (int i = 15; i >= 0; --i) {
        p <<= 1;
        if (p & 0x10000u)
            p ^= 0x10000u | crc16_generator;
        if ((a >> i) & 1u)
            p ^= b;
    }
    return p;
}

// a * b mod P32 in the reflected order of the 32-bit register (bit 31 the
// coefficient of x^0, bit 0 that of x^31).  b is multiplied by x once per
// bit of a; in this order that is a right shift, and the x^31 term that
// leaves at the bottom comes back as x^32 mod P32, the reflected generator.
constexpr std::uint32_t mulmod_p32_reflected(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t p = 0;
    for (int i = 0; i < 32; ++i) {
        if ((a >> (31 - i)) & 1u)
            p ^= b;
        b = (b & 1u) ? (b >> 1) ^ crc32_generator_reflected : b >> 1;
    }
    return p;
}

#endif
