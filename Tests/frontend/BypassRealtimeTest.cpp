// The bypass's audio-path calls never touch the heap, and its init under failing allocations leaves nothing
// allocated. Its own executable: the allocation hook replaces the allocator of the whole process.
#include "support/AllocationHook.h"
#include "support/Signals.h"

#include <OrvoFrontEnd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

namespace fe = orvo::frontend;

TEST(LatentBypassRealtime, AudioPathCallsNeverUseTheHeap)
{
    const std::size_t frames = 120000;
    const std::vector<float> left = Program(frames, 41);
    const std::vector<float> right = Program(frames, 42);
    std::vector<float> outLeft(frames);
    std::vector<float> outRight(frames);

    // The hook must see the record's own allocations, or a count of 0 below would prove nothing.
    fe::LatentBypass bypass;
    allocation_hook::Arm();
    ASSERT_TRUE(fe::InitLatentBypass(&bypass, 48000));
    EXPECT_GT(allocation_hook::Allocations(), 0);
    allocation_hook::Disarm();

    const std::uint32_t blocks[] = {0, 480, 4096, 70001, 1, 1024};
    allocation_hook::Arm();
    float ratio = 0.0f;
    std::size_t done = 0;
    for (std::size_t i = 0; done < frames; ++i) {
        const std::uint32_t count =
            std::min<std::uint32_t>(blocks[i % std::size(blocks)], static_cast<std::uint32_t>(frames - done));
        fe::SetLatentBypassFadeTime(&bypass, i % 5 == 0 ? 0 : 30);
        if (i % 3 == 0) fe::SwitchLatentBypass(&bypass, (i / 3) % 2 == 0, i % 2 == 0);
        if (i % 7 == 6) fe::ResetLatentBypass(&bypass);
        const float* input[2] = {&left[done], &right[done]};
        float* output[2] = {&outLeft[done], &outRight[done]};
        fe::ProcessLatentBypass(&bypass, input, output, count, &ratio);
        static_cast<void>(fe::MeterReductionDb(ratio, 1.58f, 20.0f));
        done += count;
    }
    const long allocations = allocation_hook::Allocations();
    const long frees = allocation_hook::Frees();
    allocation_hook::Disarm();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    fe::FreeLatentBypass(&bypass);
}

// Every allocation of InitLatentBypass failing in turn: false, and as many frees as successful allocations.
TEST(LatentBypassRealtime, InitUnderFailingAllocationsLeavesNothing)
{
    allocation_hook::Arm();
    fe::LatentBypass counted;
    ASSERT_TRUE(fe::InitLatentBypass(&counted, 44100));
    const long needed = allocation_hook::Allocations();
    allocation_hook::Disarm();
    fe::FreeLatentBypass(&counted);
    ASSERT_GT(needed, 0);
    for (long failAfter = 0; failAfter < needed; ++failAfter) {
        SCOPED_TRACE(failAfter);
        fe::LatentBypass bypass;
        allocation_hook::Arm(failAfter);
        const bool made = fe::InitLatentBypass(&bypass, 44100);
        const long allocations = allocation_hook::Allocations();
        const long frees = allocation_hook::Frees();
        allocation_hook::Disarm();
        EXPECT_FALSE(made);
        EXPECT_EQ(allocations, frees);
        EXPECT_EQ(bypass.engine, nullptr);
        EXPECT_EQ(bypass.fader, nullptr);
        EXPECT_EQ(bypass.buffers, nullptr);
    }
}

} // namespace
