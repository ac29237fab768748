// crc_pclmul.cpp - both CRCs by folding with 128-bit carry-less
// multiplication (PCLMULQDQ, with SSSE3 for the byte reversal).
//
// Same results as the byte steps of crc_path.h: the 16-bit CRC on generator
// 0x1021, most significant bit first, remainder (r * x^(8n) + M) mod G16; the
// reflected 32-bit CRC on 0xEDB88320.  The math is in crc_clmul.h.
//
// Eight lanes (128 bytes) are folded side by side across 1024 bits, enough
// independent products to hide the multiplier's latency; then the eight are
// folded into one, and the rest goes lane by lane.  Blocks under 64 bytes
// take the portable table steps.  Compiled with per-function target
// attributes, so the binary runs on any x86; the block routines run it only
// where CPUID says so.
#include "crc_path.h"

#if FILECRC_X86

#include "crc_clmul.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

template <int W>
FILECRC_TARGET_CLMUL crc_value<W> clmul128(const unsigned char *p, std::size_t n,
                                           crc_value<W> crc)
{
    if (n < 64)
        return table_steps<W>(p, n, crc);
    __m128i x = _mm_xor_si128(load_lane<W>(p), initial_lane<W>(crc));
    if (n < 128)
        return fold_tail<W>(x, p + 16, n - 16);

    __m128i lane[8];
    lane[0] = x;
    for (int i = 1; i < 8; ++i)
        lane[i] = load_lane<W>(p + 16 * i);
    p += 128;
    n -= 128;
    const __m128i k1024 = fold_keys<W, 1024>();
    for (; n >= 128; n -= 128, p += 128)
        for (int i = 0; i < 8; ++i)
            lane[i] = _mm_xor_si128(fold128(lane[i], k1024), load_lane<W>(p + 16 * i));

    const __m128i k128 = fold_keys<W, 128>();
    x = lane[0];
    for (int i = 1; i < 8; ++i)
        x = _mm_xor_si128(fold128(x, k128), lane[i]);
    return fold_tail<W>(x, p, n);
}

}  // namespace

std::uint16_t crc16_pclmul(const unsigned char *p, std::size_t n, std::uint16_t crc)
{
    return clmul128<16>(p, n, crc);
}

std::uint32_t crc32_pclmul(const unsigned char *p, std::size_t n, std::uint32_t crc)
{
    return clmul128<32>(p, n, crc);
}

#endif
