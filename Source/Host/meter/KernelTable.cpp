// The choice of kernels, made once per meter: the plain ones, or the variants this processor runs.
#include "meter/Kernels.h"

#if ORVO_METER_AVX2 || ORVO_METER_AVX512
#include <cpuid.h>
// glibc's header is C (its _Bool is a GCC extension in C++, an error under clang++); clang builds ask cpuid.
#if defined(__GLIBC__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define ORVO_METER_GLIBC_FEATURES 1
#endif
#endif

namespace orvo::meter {

#if ORVO_METER_AVX2 || ORVO_METER_AVX512
namespace {

struct X86Features {
    bool avx2 = false;
    bool avx512f = false;
};

// What __builtin_cpu_supports would say, asked when first needed: libgcc's version runs at every start of the
// program and asks the processor for every feature it knows, each a trap to the hypervisor on a virtual machine.
// A set counts when the system also saves its registers (XCR0).
X86Features AskProcessor()
{
    X86Features f;
#if ORVO_METER_GLIBC_FEATURES
    // glibc has asked already, at start-up, and keeps what it found usable (the same XCR0 test): no trap at all.
    f.avx2 = CPU_FEATURE_ACTIVE(AVX2);
    f.avx512f = CPU_FEATURE_ACTIVE(AVX512F);
    return f;
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return f;
    unsigned xcr0 = 0, high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
    f.avx2 = (xcr0 & 0x6) == 0x6 && (b & bit_AVX2) != 0;         // XMM and YMM state
    f.avx512f = (xcr0 & 0xe6) == 0xe6 && (b & bit_AVX512F) != 0; // and the mask and ZMM state
    return f;
#endif
}

const X86Features& Processor()
{
    static const X86Features features = AskProcessor();
    return features;
}

} // namespace
#endif

bool CanRun(InstructionSet isa)
{
    switch (isa) {
    case InstructionSet::Plain:
        return true;
    case InstructionSet::Sse2:
        return ORVO_METER_SSE2 != 0;
    case InstructionSet::Avx2:
#if ORVO_METER_AVX2
        return Processor().avx2;
#else
        return false;
#endif
    case InstructionSet::Avx512:
#if ORVO_METER_AVX512
        return Processor().avx2 && Processor().avx512f;
#else
        return false;
#endif
    }
    return false;
}

InstructionSet BestInstructionSet()
{
    if (CanRun(InstructionSet::Avx512)) return InstructionSet::Avx512;
    if (CanRun(InstructionSet::Avx2)) return InstructionSet::Avx2;
    if (CanRun(InstructionSet::Sse2)) return InstructionSet::Sse2;
    return InstructionSet::Plain;
}

Kernels KernelsFor(InstructionSet isa)
{
    if (!CanRun(isa)) isa = InstructionSet::Plain;
    switch (isa) {
#if ORVO_METER_AVX512
    case InstructionSet::Avx512:
        return {&Measure_avx512};
#endif
#if ORVO_METER_AVX2
    case InstructionSet::Avx2:
        return {&Measure_avx2};
#endif
#if ORVO_METER_SSE2
    case InstructionSet::Sse2:
        return {&WeighThenPeak<Weigh_sse2, Peak_sse2>};
#endif
    default:
        return {&WeighThenPeak<Weigh_c, Peak_c>};
    }
}

} // namespace orvo::meter
