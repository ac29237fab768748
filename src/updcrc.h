// updcrc.h - the CRC engine: two constant tables and the routines that
// advance a running 16-bit or 32-bit CRC by one byte or by a block.
//
// The caller holds the running value, supplies the preset on the first call
// and passes each result into the next call.  No routine applies a preset, a
// final complement or a reflection of its result.
#ifndef FILECRC_UPDCRC_H
#define FILECRC_UPDCRC_H

#include <array>
#include <cstdint>

// i * x^16 mod (x^16 + x^12 + x^5 + 1), most significant bit first.
extern const std::array<std::uint16_t, 256> crctable;
// The reflected CRC-32 table (generator 0xEDB88320, least significant first).
extern const std::array<std::uint32_t, 256> crc32table;

// One byte (only its low 8 bits count) into the running value.
std::uint16_t updcrc(unsigned int c, unsigned int crc);
std::uint32_t updcrc32(unsigned int c, std::uint32_t crc);

// count bytes at block into the running value; a count of zero or less
// returns the value unchanged (for mkcrc, its low 16 bits).
std::uint16_t mkcrc(const void *block, std::int32_t count, unsigned int crc);
std::uint32_t mkcrc32(const void *block, std::int32_t count, std::uint32_t crc);

// The tool's two widths behind one switch: the 16-bit CRC when shortcrc (in
// the low 16 bits), else the 32-bit one.  crc_add is mkcrc or mkcrc32;
// crc_join gives the value over A then B from the value over A and the
// value over B's bytes bytes taken from 0.
std::uint32_t crc_add(bool shortcrc, const void *block, std::int32_t count, std::uint32_t crc);
std::uint32_t crc_join(bool shortcrc, std::uint32_t before, std::uint32_t after, std::uint64_t bytes);

#endif
