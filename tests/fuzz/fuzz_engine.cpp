// libFuzzer: every path of the engine against the byte steps, on random data
// at a random alignment, fed in random pieces from a random preset.
//
// Input: 4 bytes of preset, 1 byte of alignment, 4 bytes seeding the split
// points, then the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "updcrc.h"

namespace {

const crc_path paths[] = {crc_path_slice16, crc_path_pclmul, crc_path_vpclmul};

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
    const auto n = static_cast<std::int32_t>(size);

    crc_select_path(crc_path_byte);
    const std::uint32_t want32 = mkcrc32(msg, n, preset);
    const std::uint16_t want16 = mkcrc(msg, n, preset);

    for (crc_path path : paths) {
        if (!crc_select_path(path))
            continue;
        if (mkcrc32(msg, n, preset) != want32 || mkcrc(msg, n, preset) != want16)
            std::abort();
        std::mt19937 gen(seed);
        std::uint32_t c32 = preset;
        unsigned c16 = preset & 0xFFFF;
        for (std::size_t done = 0; done < size;) {
            std::size_t piece = gen() % (gen() % 2 ? 64 : 1024) + 1;
            if (piece > size - done)
                piece = size - done;
            c32 = mkcrc32(msg + done, static_cast<std::int32_t>(piece), c32);
            c16 = mkcrc(msg + done, static_cast<std::int32_t>(piece), c16);
            done += piece;
        }
        if (c32 != want32 || c16 != want16)
            std::abort();
    }
    return 0;
}
