// libFuzzer: every path of the engine against the byte steps, on random data
// at a random alignment, fed in random pieces from a random preset; and the
// message's value joined from two parts at a random split with the shift
// routines.
//
// Input: 4 bytes of preset, 1 byte of alignment, 4 bytes seeding the split
// points, then the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "crc_path.h"

namespace {

std::uint32_t read32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9)
        return 0;
    const std::uint32_t preset = read32(data);
    const std::size_t align = data[4] % 64;
    const std::uint32_t seed = read32(data + 5);
    data += 9;
    size -= 9;

    // The message at the chosen alignment, in a block of its own so that
    // AddressSanitizer sees any read past its end.
    std::vector<std::uint8_t> block(align + size);
    if (size)
        std::memcpy(block.data() + align, data, size);
    const std::uint8_t *msg = block.data() + align;
    const auto p16 = static_cast<std::uint16_t>(preset);

    const std::uint32_t want32 = crc32_bytes(msg, size, preset);
    const std::uint16_t want16 = crc16_bytes(msg, size, p16);

    // The first part from the preset, the second from 0, joined.
    const std::size_t split = size ? seed % (size + 1) : 0;
    const std::size_t rest = size - split;
    if ((crc32_shift(crc32_bytes(msg, split, preset), rest) ^ crc32_bytes(msg + split, rest, 0)) != want32 ||
        (crc16_shift(crc16_bytes(msg, split, p16), rest) ^ crc16_bytes(msg + split, rest, 0)) != want16)
        std::abort();

    for (std::size_t i = 1; i < crc_path_count; ++i) {
        const crc_path &path = crc_paths[i];
        if (!crc_available(path))
            continue;
        if (path.run32(msg, size, preset) != want32 || path.run16(msg, size, p16) != want16)
            std::abort();
        std::mt19937 gen(seed);
        std::uint32_t c32 = preset;
        std::uint16_t c16 = p16;
        for (std::size_t done = 0; done < size;) {
            std::size_t piece = gen() % (gen() % 2 ? 64 : 1024) + 1;
            if (piece > size - done)
                piece = size - done;
            c32 = path.run32(msg + done, piece, c32);
            c16 = path.run16(msg + done, piece, c16);
            done += piece;
        }
        if (c32 != want32 || c16 != want16)
            std::abort();
    }
    return 0;
}
