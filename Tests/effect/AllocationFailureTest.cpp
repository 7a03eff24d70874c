// InitEffect when the heap runs out: every allocation it makes is failed in turn, and each time it must return null
// with everything it had already allocated freed again. Runs in an executable of its own, since the allocation
// hook replaces the process's allocator.
#include "support/AllocationHook.h"

#include "OrvoLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Outcome {
    LimiterEffect* effect;
    long allocations; // successful ones
    long frees;
};

Outcome InitFailingAfter(long successes, std::uint8_t sampleBits)
{
    allocation_hook::Region region(successes);
    LimiterEffect* effect = InitEffect(sampleBits, 2, 1, 48000);
    return {effect, allocation_hook::Allocations(), allocation_hook::Frees()};
}

} // namespace

TEST(AllocationFailure, InitEffectFreesWhatItHadAndReturnsNull)
{
    for (std::uint8_t bits : {std::uint8_t{16}, std::uint8_t{24}, std::uint8_t{32}}) {
        SCOPED_TRACE(int{bits});
        // How many allocations a successful InitEffect makes: the record, two pointer arrays, four buffers.
        const Outcome full = InitFailingAfter(-1, bits);
        ASSERT_NE(full.effect, nullptr);
        EXPECT_EQ(full.frees, 0);
        EXPECT_GE(full.allocations, 3);
        long freed = 0;
        std::int32_t result = -1;
        {
            allocation_hook::Region region;
            result = Deallocate(full.effect);
            freed = allocation_hook::Frees();
        }
        EXPECT_EQ(result, RESULT_OK);
        EXPECT_EQ(freed, full.allocations);

        for (long successes = 0; successes < full.allocations; ++successes) {
            SCOPED_TRACE(::testing::Message() << "fails after " << successes << " allocations");
            const Outcome failed = InitFailingAfter(successes, bits);
            EXPECT_EQ(failed.effect, nullptr);
            EXPECT_EQ(failed.allocations, successes);
            EXPECT_EQ(failed.frees, failed.allocations);
            if (failed.effect != nullptr) Deallocate(failed.effect);
        }

        // Once memory is back, instances are made as before.
        const Outcome again = InitFailingAfter(full.allocations, bits);
        ASSERT_NE(again.effect, nullptr);
        EXPECT_EQ(GetParam(again.effect, PARAM_FADE_TIME_MS), 200);
        Deallocate(again.effect);
    }
}

TEST(AllocationFailure, RefusedFormatsAllocateNothing)
{
    const struct {
        std::uint8_t bits, channels;
    } refused[] = {{8, 2}, {20, 2}, {0, 2}, {16, 1}, {24, 6}, {32, 0}};
    for (const auto& format : refused) {
        SCOPED_TRACE(::testing::Message() << int{format.bits} << " bits, " << int{format.channels} << " channels");
        LimiterEffect* effect = nullptr;
        long allocations = -1;
        {
            allocation_hook::Region region;
            effect = InitEffect(format.bits, format.channels, 1, 48000);
            allocations = allocation_hook::Allocations();
        }
        EXPECT_EQ(effect, nullptr);
        EXPECT_EQ(allocations, 0);
    }
}
