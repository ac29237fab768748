// updcrc.cpp - the single-byte CRC steps, the block routines, and the one
// pointer through which the block routines run on the fastest path.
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

#include "crc_path.h"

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

namespace {

std::uint16_t crc16_byte_path(const unsigned char *p, std::size_t n, std::uint16_t crc)
{
    return crc16_bytes(p, n, crc);
}

std::uint32_t crc32_byte_path(const unsigned char *p, std::size_t n, std::uint32_t crc)
{
    return crc32_bytes(p, n, crc);
}

}  // namespace

const crc_path crc_paths[] = {
    {"byte", 0, crc16_byte_path, crc32_byte_path},
    {"slice16", 0, crc16_slice16, crc32_slice16},
#if FILECRC_X86
    {"pclmul", cpu_pclmul, crc16_pclmul, crc32_pclmul},
    {"vpclmul", cpu_pclmul | cpu_vpclmul, crc16_vpclmul, crc32_vpclmul},
#endif
};
const std::size_t crc_path_count = sizeof crc_paths / sizeof crc_paths[0];

const crc_path &crc_path_for(unsigned features)
{
    const crc_path *best = &crc_paths[1];
    for (std::size_t i = 2; i < crc_path_count; ++i)
        if ((crc_paths[i].needs & features) == crc_paths[i].needs)
            best = &crc_paths[i];
    return *best;
}

unsigned crc_features_here()
{
#if FILECRC_X86
    return cpu_features_here();
#else
    return 0;
#endif
}

bool crc_available(const crc_path &p)
{
    return (p.needs & crc_features_here()) == p.needs;
}

namespace {

// Set on first use to the fastest available path.  Every path gives the same
// results, so two threads that race on the first call store the same thing;
// a relaxed atomic keeps that well defined.  Constant-initialised, so no
// guard or start-up code is needed.
std::atomic<const crc_path *> chosen{nullptr};

const crc_path *choose()
{
    const crc_path *best = &crc_path_for(crc_features_here());
    chosen.store(best, std::memory_order_relaxed);
    return best;
}

inline const crc_path &path()
{
    const crc_path *p = chosen.load(std::memory_order_relaxed);
    return p ? *p : *choose();
}

}  // namespace

const crc_path &crc_chosen_path()
{
    return path();
}

std::uint16_t mkcrc(const void *block, std::int32_t count, unsigned int crc)
{
    const auto r = static_cast<std::uint16_t>(crc & 0xFFFFu);
    if (count <= 0)
        return r;
    return path().run16(static_cast<const unsigned char *>(block),
                        static_cast<std::size_t>(count), r);
}

std::uint32_t mkcrc32(const void *block, std::int32_t count, std::uint32_t crc)
{
    if (count <= 0)
        return crc;
    return path().run32(static_cast<const unsigned char *>(block),
                        static_cast<std::size_t>(count), crc);
}

std::uint32_t crc_add(bool shortcrc, const void *block, std::int32_t count, std::uint32_t crc)
{
    return shortcrc ? mkcrc(block, count, crc) : mkcrc32(block, count, crc);
}

std::uint32_t crc_join(bool shortcrc, std::uint32_t before, std::uint32_t after, std::uint64_t bytes)
{
    return shortcrc ? (crc16_shift(static_cast<std::uint16_t>(before), bytes) ^ (after & 0xFFFFu))
                    : (crc32_shift(before, bytes) ^ after);
}
