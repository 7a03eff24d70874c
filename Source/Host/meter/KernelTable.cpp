// The choice of kernels, made once per meter: the plain ones, or the variants this processor runs.
#include "meter/Kernels.h"

namespace orvo::meter {

bool CanRun(InstructionSet isa)
{
    switch (isa) {
    case InstructionSet::Plain:
        return true;
    case InstructionSet::Sse2:
        return ORVO_METER_SSE2 != 0;
    case InstructionSet::Avx2:
#if ORVO_METER_AVX2
        return __builtin_cpu_supports("avx2") != 0;
#else
        return false;
#endif
    case InstructionSet::Avx512:
#if ORVO_METER_AVX512
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0;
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
        return {&Weigh_avx2, &Peak_avx512};
#endif
#if ORVO_METER_AVX2
    case InstructionSet::Avx2:
        return {&Weigh_avx2, &Peak_avx2};
#endif
#if ORVO_METER_SSE2
    case InstructionSet::Sse2:
        return {&Weigh_sse2, &Peak_sse2};
#endif
    default:
        return {&Weigh_c, &Peak_c};
    }
}

} // namespace orvo::meter
