// crc_shift.cpp - the running value carried across any number of zero bytes,
// which is what joining the CRCs of two parts of a message takes.
//
// Both CRCs are linear and have no final XOR: the value after A and then B
// is shift(value after A, |B|) XOR (the value over B from 0), where shift
// multiplies by x^(8|B|) modulo the generator.  That is exactly what |B|
// zero bytes do to the register: the 16-bit byte step over a zero byte is
// r * x^8 mod G16, the reflected 32-bit one r * x^8 mod P32 in the reflected
// order.  So the value of a file's parts, each taken from 0, can be joined
// in file order into the value of the whole file.
//
// x^(8n) is the product of x^(8 * 2^k) over the bits k of n (square and
// multiply).  The 64 powers for each generator are derived when the tool is
// built, from the same generators as the tables (crc_math.h); a shift costs
// at most 64 multiplications of 16 or 32 steps each.
//
// 16-bit: generator 0x1021, bit k of the value the coefficient of x^k.
// 32-bit: generator 0x04C11DB7 reflected (0xEDB88320), bit 31 of the value
// the coefficient of x^0.  Check: from the value 0x340BC6D9 over
// "123456789" (from 0xFFFFFFFF), four zero bytes give what mkcrc32 gives
// over "123456789" and four zero bytes.
#include <array>

#include "crc_math.h"
#include "crc_path.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

// Entry k: x^(8 * 2^k) mod G16.
constexpr std::array<std::uint32_t, 64> build_powers16()
{
    std::array<std::uint32_t, 64> t{};
    t[0] = 0x100u;  // x^8
    for (std::size_t k = 1; k < t.size(); ++k)
        t[k] = mulmod_g16(t[k - 1], t[k - 1]);
    return t;
}

// Entry k: x^(8 * 2^k) mod P32, reflected.
constexpr std::array<std::uint32_t, 64> build_powers32()
{
    std::array<std::uint32_t, 64> t{};
    t[0] = 1u << (31 - 8);  // x^8
    for (std::size_t k = 1; k < t.size(); ++k)
        t[k] = mulmod_p32_reflected(t[k - 1], t[k - 1]);
    return t;
}

constexpr std::array<std::uint32_t, 64> powers16 = build_powers16();
constexpr std::array<std::uint32_t, 64> powers32 = build_powers32();

// x^8 squared is x^16 = x^12 + x^5 + 1; x^8 squared twice is x^32, the
// generator's low terms in the reflected order.
static_assert(powers16[1] == crc16_generator, "x^16 mod G16");
static_assert(powers32[2] == crc32_generator_reflected, "x^32 mod P32");

}  // namespace

std::uint16_t crc16_shift(std::uint16_t crc, std::uint64_t bytes)
{
    std::uint32_t r = crc;
    for (std::size_t k = 0; bytes && r; ++k, bytes >>= 1)
        if (bytes & 1u)
            r = mulmod_g16(powers16[k], r);
    return static_cast<std::uint16_t>(r);
}

std::uint32_t crc32_shift(std::uint32_t crc, std::uint64_t bytes)
{
    for (std::size_t k = 0; bytes && crc; ++k, bytes >>= 1)
        if (bytes & 1u)
            crc = mulmod_p32_reflected(powers32[k], crc);
    return crc;
}
