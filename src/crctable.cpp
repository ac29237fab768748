// crctable.cpp - the two 256-entry lookup tables of the CRC engine.
//
// crctable:   entry i = i * x^16 mod G16, G16 = x^16 + x^12 + x^5 + 1 (0x1021),
//             bits most significant first.
// crc32table: entry i = the reflected remainder of i by the CRC-32 generator
//             0x04C11DB7, taken least significant bit first (0xEDB88320).
//
// Both are generated from their rules (crc_math.h) by the compiler, so they are
// initialised constant data from the moment the program starts.
#include <array>

#include "crc_math.h"
#include "updcrc.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

template <typename T, typename Rule>
constexpr std::array<T, 256> build_table(Rule rule)
{
    std::array<T, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = rule(i);
    return t;
}

}  // namespace

extern constexpr std::array<std::uint16_t, 256> crctable =
    build_table<std::uint16_t>(crc16_rule);
extern constexpr std::array<std::uint32_t, 256> crc32table =
    build_table<std::uint32_t>(crc32_rule);

// The first entries and the landmarks every implementation of these two
// CRCs agrees on; a wrong rule fails the build.
static_assert(crctable[1] == 0x1021 && crctable[7] == 0x70E7, "crctable rule");
static_assert(crctable[0x80] == 0x9188 && crctable[0xFF] == 0x1EF0, "crctable rule");
static_assert(crc32table[1] == 0x77073096 && crc32table[7] == 0x9E6495A3, "crc32table rule");
static_assert(crc32table[0x80] == 0xEDB88320 && crc32table[0xFF] == 0x2D02EF8D,
              "crc32table rule");
