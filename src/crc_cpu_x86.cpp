// crc_cpu_x86.cpp - which carry-less multiply paths this x86 processor can
// run.  A path counts only when CPUID reports every instruction it uses and,
// for the 256-bit one, XGETBV shows that the operating system saves the
// SSE and AVX register state across context switches.
//
// The decision is a function of the CPUID and XGETBV words alone, so that it
// can be tested against processors this machine is not; only the reading of
// those words is x86 code.  Nothing is cached here: the block routines ask
// once and keep the path they chose.
#include "crc_path.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

namespace {

// CPUID leaf 1, ECX.
constexpr std::uint32_t ecx1_pclmul = 1u << 1;
constexpr std::uint32_t ecx1_ssse3 = 1u << 9;
constexpr std::uint32_t ecx1_sse41 = 1u << 19;
constexpr std::uint32_t ecx1_osxsave = 1u << 27;
constexpr std::uint32_t ecx1_avx = 1u << 28;
// CPUID leaf 7, subleaf 0.
constexpr std::uint32_t ebx7_avx2 = 1u << 5;
constexpr std::uint32_t ecx7_vpclmul = 1u << 10;
// XCR0: SSE (XMM) and AVX (upper YMM) state.
constexpr std::uint32_t xcr0_sse_avx = 0x6;

}  // namespace

unsigned cpu_features(const cpu_words &w)
{
    unsigned features = 0;
    const std::uint32_t sse = ecx1_pclmul | ecx1_ssse3 | ecx1_sse41;
    if ((w.leaf1_ecx & sse) != sse)
        return features;
    features |= cpu_pclmul;
    const std::uint32_t avx = ecx1_osxsave | ecx1_avx;
    if ((w.leaf1_ecx & avx) == avx && (w.xcr0 & xcr0_sse_avx) == xcr0_sse_avx && w.max_leaf >= 7 &&
        (w.leaf7_ebx & ebx7_avx2) && (w.leaf7_ecx & ecx7_vpclmul))
        features |= cpu_vpclmul;
    return features;
}

#if FILECRC_X86

#include <cpuid.h>

namespace {

cpu_words read_words()
{
    cpu_words w{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    w.max_leaf = __get_cpuid_max(0, nullptr);
    if (w.max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        w.leaf1_ecx = c;
    }
    if (w.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        w.leaf7_ebx = b;
        w.leaf7_ecx = c;
    }
    // XGETBV faults unless the operating system has turned OSXSAVE on.
    if (w.leaf1_ecx & ecx1_osxsave) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = lo;
    }
    return w;
}

}  // namespace

unsigned cpu_features_here()
{
    return cpu_features(read_words());
}

#endif
