// Bit-at-a-time CRCs straight from their definitions, independent of the
// engine's tables and paths, and the tool's result line built on them.
#ifndef FILECRC_TESTS_REFERENCE_H
#define FILECRC_TESTS_REFERENCE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// 16-bit: (r * x^8 + b) mod (x^16 + x^12 + x^5 + 1), one bit of b at a time,
// highest first.
inline std::uint16_t ref16(const unsigned char *p, std::size_t n, std::uint32_t r)
{
    r &= 0xFFFF;
    for (std::size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            r = (r << 1) | ((p[i] >> bit) & 1u);
            if (r & 0x10000u)
                r ^= 0x11021u;
        }
    return static_cast<std::uint16_t>(r);
}

// 32-bit: the reflected CRC-32 register (0xEDB88320), no final complement.
inline std::uint32_t ref32(const unsigned char *p, std::size_t n, std::uint32_t r)
{
    for (std::size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return r;
}

// The register after the tool's length prefix (the low 32 bits of length,
// most significant byte first), from the tool's preset.
inline std::uint32_t ref_prefix(bool shortcrc, std::uint64_t length)
{
    const auto low = static_cast<std::uint32_t>(length);
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(low >> 24), static_cast<unsigned char>(low >> 16),
        static_cast<unsigned char>(low >> 8), static_cast<unsigned char>(low)};
    return shortcrc ? ref16(prefix, 4, 0) : ref32(prefix, 4, 0xFFFFFFFFu);
}

inline std::uint32_t ref_more(bool shortcrc, const std::string &bytes, std::uint32_t r)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    return shortcrc ? ref16(p, bytes.size(), r) : ref32(p, bytes.size(), r);
}

// The result line the tool prints for this register.
inline std::string result_line(bool shortcrc, std::uint32_t r)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, shortcrc ? "%04x\n" : "%08x\n", r);
    return buf;
}

// The register after n zero bytes from r, for any n: zero bytes act on the
// register as a linear map, a matrix over GF(2) built from the bitwise step
// and raised to the n-th power by square-and-multiply.
namespace reference_detail {
using Matrix = std::vector<std::uint32_t>;  // column k: the image of bit k

inline std::uint32_t transform(const Matrix &m, std::uint32_t v)
{
    std::uint32_t r = 0;
    for (std::size_t k = 0; v; ++k, v >>= 1)
        if (v & 1u)
            r ^= m[k];
    return r;
}

inline Matrix compose(const Matrix &a, const Matrix &b)  // a after b
{
    Matrix r(b.size());
    for (std::size_t k = 0; k < b.size(); ++k)
        r[k] = transform(a, b[k]);
    return r;
}
}  // namespace reference_detail

inline std::uint32_t ref_zeros(bool shortcrc, std::uint32_t r, std::uint64_t n)
{
    using namespace reference_detail;
    const int width = shortcrc ? 16 : 32;
    const unsigned char zero = 0;
    Matrix byte(width), power(width);
    for (int k = 0; k < width; ++k) {
        byte[k] = shortcrc ? ref16(&zero, 1, 1u << k) : ref32(&zero, 1, 1u << k);
        power[k] = 1u << k;
    }
    for (; n; n >>= 1, byte = compose(byte, byte))
        if (n & 1u)
            power = compose(byte, power);
    return transform(power, shortcrc ? r & 0xFFFFu : r);
}

#endif
