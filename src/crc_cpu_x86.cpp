// crc_cpu_x86.cpp - which carry-less multiply paths this x86 processor can
// run.  A path counts only when CPUID reports every instruction it uses and,
// for the 256-bit one, XGETBV shows that the operating system saves the
// SSE and AVX register state across context switches.
#include "crcpath.h"

#if FILECRC_X86

#include <cpuid.h>

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

// CPUID leaf 1, ECX.
constexpr unsigned ecx1_pclmul = 1u << 1;
constexpr unsigned ecx1_ssse3 = 1u << 9;
constexpr unsigned ecx1_sse41 = 1u << 19;
constexpr unsigned ecx1_osxsave = 1u << 27;
constexpr unsigned ecx1_avx = 1u << 28;
// CPUID leaf 7, subleaf 0.
constexpr unsigned ebx7_avx2 = 1u << 5;
constexpr unsigned ecx7_vpclmul = 1u << 10;
// XCR0: SSE (XMM) and AVX (upper YMM) state.
constexpr unsigned xcr0_sse_avx = 0x6;

unsigned leaf1_ecx()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    return c;
}

unsigned xcr0()
{
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

bool detect_pclmul()
{
    const unsigned need = ecx1_pclmul | ecx1_ssse3 | ecx1_sse41;
    return (leaf1_ecx() & need) == need;
}

bool detect_vpclmul()
{
    const unsigned ecx = leaf1_ecx();
    const unsigned need = ecx1_pclmul | ecx1_ssse3 | ecx1_sse41 | ecx1_osxsave | ecx1_avx;
    if ((ecx & need) != need || (xcr0() & xcr0_sse_avx) != xcr0_sse_avx)
        return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & ebx7_avx2) && (c & ecx7_vpclmul);
}

}  // namespace

bool cpu_has_pclmul()
{
    static const bool have = detect_pclmul();
    return have;
}

bool cpu_has_vpclmul()
{
    static const bool have = detect_vpclmul();
    return have;
}

#endif
