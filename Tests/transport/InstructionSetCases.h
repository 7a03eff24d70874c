// The instruction sets whose variants this machine runs, for tests that repeat a check once per set: every set
// the library can choose is then checked here, whichever one InitEffect would pick.
#ifndef ORVO_TEST_INSTRUCTION_SET_CASES_H
#define ORVO_TEST_INSTRUCTION_SET_CASES_H

#include "effect/LimiterEffect.h"

#include <vector>

inline const char* InstructionSetName(InstructionSet isa)
{
    switch (isa) {
    case ISA_PLAIN:
        return "plain";
    case ISA_SSE2:
        return "sse2";
    case ISA_SSSE3:
        return "ssse3";
    case ISA_NEON:
        return "neon";
    }
    return "unknown";
}

inline std::vector<InstructionSet> RunnableInstructionSets()
{
    std::vector<InstructionSet> sets;
    for (InstructionSet isa : {ISA_PLAIN, ISA_SSE2, ISA_SSSE3, ISA_NEON})
        if (CanRun(isa)) sets.push_back(isa);
    return sets;
}

// The plain set and the one InitEffect takes: for checks of the engine's behaviour, which the sets between them
// (SSSE3 differs from SSE2 only in its 24-bit reader) do not change. Emulated targets run these slowly.
inline std::vector<InstructionSet> PlainAndBestInstructionSets()
{
    std::vector<InstructionSet> sets{ISA_PLAIN};
    if (BestInstructionSet() != ISA_PLAIN) sets.push_back(BestInstructionSet());
    return sets;
}

#endif
