// The choice of variants, made once when an instance is created or re-formatted (zlib-ng's functable): the plain
// operations of the instance's format and layout, with the SIMD variants this processor runs put in their place.
#include "SampleFormats.h"
#include "Variants.h"

#if ORVO_HAVE_SSSE3
#include <cpuid.h>

#include <atomic>
#endif

namespace {

enum Layout { INTERLEAVED, PLANAR, STRIDED };

template <typename F, std::size_t STEP> TransportTable PlainTable()
{
    return {
        static_cast<std::uint32_t>(F::BYTES),
        F::FULL_SCALE,
        &plain::ReadPiece<F, true, STEP>,
        &plain::ReadPiece<F, false, STEP>,
        &plain::WritePiece<F, true, STEP>,
        &plain::WritePiece<F, false, STEP>,
        &plain::WriteFadingPiece<F>,
        &plain::CopyPiece<F, STEP>,
        &RunLimitedPiece,
        &ProcessStereoBlock_c,
    };
}

template <typename F> TransportTable PlainTable(Layout layout)
{
    if (layout == INTERLEAVED) return PlainTable<F, 2 * F::BYTES>();
    if (layout == PLANAR) return PlainTable<F, F::BYTES>();
    return PlainTable<F, 0>();
}

#if ORVO_HAVE_SSE2
void UseSse2(TransportTable* t, std::uint32_t bytes, Layout layout)
{
    t->engine = &ProcessStereoBlock_sse2;
    static constexpr ReadPieceFn READERS[3][2] = {
        {&ReadLimited16Interleaved_sse2, &ReadLimited16Planar_sse2},
        {&ReadLimited24Interleaved_sse2, &ReadLimited24Planar_sse2},
        {&ReadLimitedFloatInterleaved_sse2, &ReadLimitedFloatPlanar_sse2},
    };
    static constexpr RunPieceFn RUNNERS[3][3] = {
        {&RunLimited16Interleaved_sse2, &RunLimited16Planar_sse2, &RunLimited16Strided_sse2},
        {&RunLimited24Interleaved_sse2, &RunLimited24Planar_sse2, &RunLimited24Strided_sse2},
        {&RunLimitedFloatInterleaved_sse2, &RunLimitedFloatPlanar_sse2, &RunLimitedFloatStrided_sse2},
    };
    const int format = bytes == 2 ? 0 : bytes == 3 ? 1 : 2;
    if (layout != STRIDED) t->readLimited = READERS[format][layout];
    t->runLimited = RUNNERS[format][layout];
}
#endif

#if ORVO_HAVE_SSSE3
void UseSsse3(TransportTable* t, std::uint32_t bytes, Layout layout)
{
    if (bytes == 3 && layout == INTERLEAVED) t->readLimited = &ReadLimited24Interleaved_ssse3;
    if (bytes == 3 && layout == PLANAR) t->readLimited = &ReadLimited24Planar_ssse3;
}
#endif

#if ORVO_HAVE_NEON
void UseNeon(TransportTable* t, std::uint32_t bytes, Layout layout)
{
    t->engine = &ProcessStereoBlock_neon;
    static constexpr ReadPieceFn READERS[3][2] = {
        {&ReadLimited16Interleaved_neon, &ReadLimited16Planar_neon},
        {&ReadLimited24Interleaved_neon, &ReadLimited24Planar_neon},
        {&ReadLimitedFloatInterleaved_neon, &ReadLimitedFloatPlanar_neon},
    };
    static constexpr WritePieceFn WRITERS[3][2] = {
        {&WriteLimited16Interleaved_neon, &WriteLimited16Planar_neon},
        {&WriteLimited24Interleaved_neon, &WriteLimited24Planar_neon},
        {&WriteLimitedFloatInterleaved_neon, &WriteLimitedFloatPlanar_neon},
    };
    const int format = bytes == 2 ? 0 : bytes == 3 ? 1 : 2;
    if (layout != STRIDED) {
        t->readLimited = READERS[format][layout];
        t->writeLimited = WRITERS[format][layout];
    }
}
#endif

#if ORVO_HAVE_SSSE3
// Asked of the processor when an instance first needs it, not through __builtin_cpu_supports: libgcc's version
// runs at every load of the library and asks for every feature it knows, each question a trap to the hypervisor
// on a virtual machine. The answer is kept without a lock (0: not asked yet).
bool ProcessorHasSsse3()
{
    static std::atomic<int> known{0};
    int answer = known.load(std::memory_order_relaxed);
    if (answer == 0) {
        unsigned a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__)
        __cpuid(1, a, b, c, d); // every x86-64 processor has leaf 1: no question for the highest leaf first
#else
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) c = 0;
#endif
        answer = (c & bit_SSSE3) != 0 ? 2 : 1;
        known.store(answer, std::memory_order_relaxed);
    }
    return answer == 2;
}
#endif

} // namespace

bool CanRun(InstructionSet isa)
{
    switch (isa) {
    case ISA_PLAIN:
        return true;
    case ISA_SSE2:
        return ORVO_HAVE_SSE2 != 0;
    case ISA_SSSE3:
#if ORVO_HAVE_SSSE3
        return ProcessorHasSsse3();
#else
        return false;
#endif
    case ISA_NEON:
        return ORVO_HAVE_NEON != 0;
    }
    return false;
}

InstructionSet BestInstructionSet()
{
    if (CanRun(ISA_NEON)) return ISA_NEON;
    if (CanRun(ISA_SSSE3)) return ISA_SSSE3;
    if (CanRun(ISA_SSE2)) return ISA_SSE2;
    return ISA_PLAIN;
}

void SelectTransport(LimiterEffect* instance, InstructionSet isa)
{
    // The widths Process treats as 16-bit, packed 24-bit and float: the stored width in bytes is 2, 3, or other.
    const std::uint32_t bytes =
        instance->sampleBits / 8u == 2 || instance->sampleBits / 8u == 3 ? instance->sampleBits / 8u : 4u;
    const Layout layout = instance->interleaved == 0 ? PLANAR : instance->channelCount == 2 ? INTERLEAVED : STRIDED;
    TransportTable* const t = &instance->transport;
    *t = bytes == 2   ? PlainTable<Pcm16Format>(layout)
         : bytes == 3 ? PlainTable<Pcm24Format>(layout)
                      : PlainTable<Float32Format>(layout);
#if ORVO_HAVE_SSE2
    if (isa == ISA_SSE2 || isa == ISA_SSSE3) UseSse2(t, bytes, layout);
#endif
#if ORVO_HAVE_SSSE3
    if (isa == ISA_SSSE3) UseSsse3(t, bytes, layout);
#endif
#if ORVO_HAVE_NEON
    if (isa == ISA_NEON) UseNeon(t, bytes, layout);
#endif
    (void)isa;
}
