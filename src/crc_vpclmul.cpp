// crc_vpclmul.cpp - both CRCs by folding with 256-bit carry-less
// multiplication (VPCLMULQDQ on AVX2 registers).
//
// Same results as the byte steps of crc_path.h: the 16-bit CRC on generator
// 0x1021, most significant bit first, remainder (r * x^(8n) + M) mod G16; the
// reflected 32-bit CRC on 0xEDB88320.  The math is in crc_clmul.h; here each
// register holds two consecutive lanes, and each of its two halves is folded
// across the same distance, so the constants are the 128-bit ones repeated.
//
// Eight registers (256 bytes) fold side by side across 2048 bits, then into
// one register, then 32 bytes at a time; its two lanes are folded into one
// and the 128-bit tail code finishes.  Blocks under 256 bytes take the
// 128-bit path.  Compiled with per-function target attributes; the block
// routines run it only where CPUID and XGETBV say the processor and the
// operating system support it.
#include "crc_path.h"

#if FILECRC_X86

#include "crc_clmul.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

template <int W, unsigned D>
FILECRC_TARGET_VCLMUL inline __m256i fold_keys256()
{
    return _mm256_broadcastsi128_si256(fold_keys<W, D>());
}

FILECRC_TARGET_VCLMUL inline __m256i fold256(__m256i y, __m256i keys)
{
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, keys, 0x00),
                            _mm256_clmulepi64_epi128(y, keys, 0x11));
}

template <int W>
FILECRC_TARGET_VCLMUL inline __m256i load_lanes(const unsigned char *p)
{
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    if constexpr (W == 16)
        y = _mm256_shuffle_epi8(y, _mm256_broadcastsi128_si256(byte_reversal()));
    return y;
}

template <int W>
crc_value<W> clmul128_entry(const unsigned char *p, std::size_t n, crc_value<W> crc)
{
    if constexpr (W == 16)
        return crc16_pclmul(p, n, crc);
    else
        return crc32_pclmul(p, n, crc);
}

template <int W>
FILECRC_TARGET_VCLMUL crc_value<W> clmul256(const unsigned char *p, std::size_t n,
                                            crc_value<W> crc)
{
    if (n < 256)
        return clmul128_entry<W>(p, n, crc);

    __m256i reg[8];
    reg[0] = _mm256_xor_si256(load_lanes<W>(p),
                              _mm256_inserti128_si256(_mm256_setzero_si256(),
                                                      initial_lane<W>(crc), 0));
    for (int i = 1; i < 8; ++i)
        reg[i] = load_lanes<W>(p + 32 * i);
    p += 256;
    n -= 256;
    const __m256i k2048 = fold_keys256<W, 2048>();
    for (; n >= 256; n -= 256, p += 256)
        for (int i = 0; i < 8; ++i)
            reg[i] = _mm256_xor_si256(fold256(reg[i], k2048), load_lanes<W>(p + 32 * i));

    const __m256i k256 = fold_keys256<W, 256>();
    __m256i y = reg[0];
    for (int i = 1; i < 8; ++i)
        y = _mm256_xor_si256(fold256(y, k256), reg[i]);
    for (; n >= 32; n -= 32, p += 32)
        y = _mm256_xor_si256(fold256(y, k256), load_lanes<W>(p));

    __m128i x = _mm_xor_si128(fold128(_mm256_castsi256_si128(y), fold_keys<W, 128>()),
                              _mm256_extracti128_si256(y, 1));
    return fold_tail<W>(x, p, n);
}

}  // namespace

std::uint16_t crc16_vpclmul(const unsigned char *p, std::size_t n, std::uint16_t crc)
{
    return clmul256<16>(p, n, crc);
}

std::uint32_t crc32_vpclmul(const unsigned char *p, std::size_t n, std::uint32_t crc)
{
    return clmul256<32>(p, n, crc);
}

#endif
