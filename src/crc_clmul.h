// crc_clmul.h - folding with carry-less multiplication, shared by the
// 128-bit (PCLMULQDQ) and 256-bit (VPCLMULQDQ) paths.  x86 only.
//
// The math.  Both CRCs are remainders modulo their generator, so any part of
// the message may be replaced by something congruent to it modulo that
// generator.  The message is taken sixteen bytes (one 128-bit lane) at a
// time.  A lane A that stands D bits ahead of a later lane B is split into
// two 64-bit halves, A = H * x^64 + L, and A * x^D is replaced by
//     H * (x^(D+64) mod G) + L * (x^D mod G),
// two 64-by-32 (or 64-by-16) bit carry-less products of less than 128 bits,
// which are XORed into B.  Folding lane after lane leaves one 128-bit value
// F congruent to everything folded so far, at the position of the last lane;
// running the table steps over F's sixteen bytes from 0 and then over the
// bytes left gives the running value the byte step would have given over
// the whole block.  No Barrett reduction is needed, and the same fold serves
// the 16-bit CRC, whose remainder is the plain M(x) mod G16 rather than the
// usual M(x) * x^16 mod G16, since its constants are the plain x^D mod G16.
//
// 16-bit CRC (bits most significant first): each lane is loaded with its
//   bytes reversed, so that bit k of the register is the coefficient of x^k.
//   The running value r stands 16 bits ahead of the block in the byte step
//   (r * x^(8n) for n bytes), so r * x^16 mod G16, two byte steps over zero
//   bytes, is XORed into the first two bytes.
// 32-bit CRC (reflected): each lane is loaded as it is; bit k of a 64-bit half
//   is the coefficient of x^(63-k), so a product of two halves lands one bit
//   too low.  Each constant is stored as x * (x^(D-1) mod P32), reflected into
//   the upper 32 bits of its half, which puts every product in place.  The
//   running value is XORed into the first four bytes, as the table step does.
//
// The 64-bit half that multiplies the first eight bytes of a lane: for the
// reflected CRC those hold the higher powers (x^(D+64) side), for the 16-bit
// CRC, after reversal, the lower ones.
#ifndef FILECRC_CRC_CLMUL_H
#define FILECRC_CRC_CLMUL_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "crc_math.h"
#include "crc_path.h"

#define FILECRC_TARGET_CLMUL __attribute__((target("pclmul,ssse3,sse4.1")))
#define FILECRC_TARGET_VCLMUL __attribute__((target("vpclmulqdq,pclmul,avx2")))

template <int W>
using crc_value = std::conditional_t<W == 16, std::uint16_t, std::uint32_t>;

// x * (x^(d-1) mod P32), reflected: coefficient of x^e in bit 63 - e.
constexpr std::uint64_t reflected_fold_constant(unsigned d)
{
    std::uint32_t r = xpow_mod_p32(d - 1);
    std::uint64_t v = 0;
    for (unsigned e = 0; e < 32; ++e)
        if ((r >> e) & 1u)
            v |= std::uint64_t{1} << (63 - e);
    return v;
}

// The constants for the register's low and high 64-bit halves when folding
// across d bits.  For the reflected 32-bit CRC the low half holds the lane's
// first eight bytes; for the 16-bit CRC the lane is byte-reversed on loading,
// so the low half holds its last eight.
template <int W, unsigned D>
constexpr std::uint64_t fold_low = W == 32 ? reflected_fold_constant(D + 64) : xpow_mod_g16(D);
template <int W, unsigned D>
constexpr std::uint64_t fold_high = W == 32 ? reflected_fold_constant(D) : xpow_mod_g16(D + 64);

template <int W, unsigned D>
FILECRC_TARGET_CLMUL inline __m128i fold_keys()
{
    return _mm_set_epi64x(static_cast<long long>(fold_high<W, D>),
                          static_cast<long long>(fold_low<W, D>));
}

FILECRC_TARGET_CLMUL inline __m128i byte_reversal()
{
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

FILECRC_TARGET_CLMUL inline __m128i fold128(__m128i x, __m128i keys)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, keys, 0x00),
                         _mm_clmulepi64_si128(x, keys, 0x11));
}

template <int W>
FILECRC_TARGET_CLMUL inline __m128i load_lane(const unsigned char *p)
{
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if constexpr (W == 16)
        x = _mm_shuffle_epi8(x, byte_reversal());
    return x;
}

// The running value as a lane to XOR into the first lane of the block.
template <int W>
FILECRC_TARGET_CLMUL inline __m128i initial_lane(crc_value<W> crc)
{
    if constexpr (W == 16) {
        static const unsigned char zeros[2] = {0, 0};
        unsigned ahead = crc16_bytes(zeros, 2, crc);
        return _mm_set_epi32(static_cast<int>(ahead << 16), 0, 0, 0);
    } else {
        return _mm_cvtsi32_si128(static_cast<int>(crc));
    }
}

// The portable path: sixteen bytes in one step, then byte steps.  It takes
// blocks too short to fold and what is left after folding.
template <int W>
inline crc_value<W> table_steps(const unsigned char *p, std::size_t n, crc_value<W> crc)
{
    if constexpr (W == 16)
        return crc16_slice16(p, n, crc);
    else
        return crc32_slice16(p, n, crc);
}

// x holds everything before p, folded; fold in the remaining whole lanes,
// then finish with table steps over x and over the last n % 16 bytes.
template <int W>
FILECRC_TARGET_CLMUL inline crc_value<W> fold_tail(__m128i x, const unsigned char *p,
                                                   std::size_t n)
{
    const __m128i k128 = fold_keys<W, 128>();
    for (; n >= 16; n -= 16, p += 16)
        x = _mm_xor_si128(fold128(x, k128), load_lane<W>(p));
    if constexpr (W == 16)
        x = _mm_shuffle_epi8(x, byte_reversal());
    alignas(16) unsigned char folded[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(folded), x);
    return table_steps<W>(p, n, table_steps<W>(folded, 16, 0));
}

#endif
