// The audio thread's calls never touch the heap: Process, SetParam and GetParam (and ReinitEffect, which a host
// may call between buffers) make no allocation and no free, in any format, layout, call size or fade state.
// Runs in an executable of its own, since the allocation hook replaces the process's allocator.
#include "support/AllocationHook.h"
#include "support/HostBuffer.h"
#include "support/Signals.h"

#include "OrvoLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Format {
    std::uint8_t sampleBits;
    std::uint8_t channelCount; // 2 from InitEffect; others stored by ReinitEffect
    std::size_t bytesPerSample;
};

// The three formats, plus widths and channel counts that only ReinitEffect stores.
const Format FORMATS[] = {
    {16, 2, 2}, {24, 2, 3}, {32, 2, 4}, {20, 2, 2}, {31, 4, 3}, {8, 6, 4}, {255, 2, 4},
};

// Call sizes: the smallest, the scratch size and one past it, longer calls split internally, and counts whose
// upper 16 bits are ignored.
const std::uint32_t FRAME_COUNTS[] = {0, 1, 31, 1024, 1025, 4096, 65536 + 3, 0x7FFF0400u};

// Host buffers of one format and layout, made before the counting starts: noise bytes, and loud float audio in
// the first buffer of a float format, so that the limiter attacks and releases. Processed in place.
HostBuffer MakeBuffers(const Format& format, bool interleaved, std::size_t frames)
{
    HostBuffer buffers(static_cast<int>(format.bytesPerSample), format.channelCount, interleaved, frames);
    for (int b = 0; b < (interleaved ? 1 : 2); ++b) {
        const std::size_t bytes = buffers.Size(b);
        const std::vector<float> noise = Noise(bytes, 1.0f, 99);
        std::uint8_t* data = buffers.Data(b);
        for (std::size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<std::uint8_t>(static_cast<int>(noise[i] * 127.0f));
        if (b == 0 && format.bytesPerSample == 4) {
            for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
                const float x = noise[i] * 3.0f;
                std::memcpy(&data[i], &x, 4);
            }
        }
    }
    return buffers;
}

struct Counts {
    long allocations;
    long frees;
};

template <typename Body> Counts CountHeapCalls(Body body)
{
    allocation_hook::Region region;
    body();
    return {allocation_hook::Allocations(), allocation_hook::Frees()};
}

// Without this the zero counts below could mean a hook that sees nothing.
TEST(RealtimeSafety, HookSeesTheInstanceBeingMadeAndFreed)
{
    LimiterEffect* effect = nullptr;
    const Counts made = CountHeapCalls([&] { effect = InitEffect(32, 2, 1, 48000); });
    ASSERT_NE(effect, nullptr);
    const Counts freed = CountHeapCalls([&] { Deallocate(effect); });
    EXPECT_GT(made.allocations, 0);
    EXPECT_GT(freed.frees, 0);
}

TEST(RealtimeSafety, AudioThreadCallsNeverUseTheHeap)
{
    constexpr std::size_t MOST_FRAMES = 4096;
    const std::int32_t fadeMs[] = {200, 0, -5, 50};
    const std::int32_t bypassValues[] = {BYPASS_ON | BYPASS_FADE, BYPASS_FADE, BYPASS_ON, 0};
    for (const Format& format : FORMATS) {
        for (const bool interleaved : {true, false}) {
            SCOPED_TRACE(testing::Message() << int{format.sampleBits} << " bits, " << int{format.channelCount}
                                            << " channels, " << (interleaved ? "interleaved" : "planar"));
            HostBuffer buffers = MakeBuffers(format, interleaved, MOST_FRAMES);
            void* audio = buffers.At(0);
            LimiterEffect* effect = InitEffect(32, 2, interleaved ? 1 : 0, 48000);
            ASSERT_NE(effect, nullptr);
            std::int32_t results = 0;
            std::int32_t unknown = 0;
            std::int64_t reads = 0;
            const Counts counts = CountHeapCalls([&] {
                ReinitEffect(effect, format.sampleBits, format.channelCount, interleaved ? 1 : 0, 44100);
                for (const std::int32_t ms : fadeMs) {
                    results |= SetParam(effect, PARAM_FADE_TIME_MS, &ms);
                    for (const std::int32_t bypass : bypassValues) {
                        // Each call size once with the fade just started, once in its middle or later.
                        results |= SetParam(effect, PARAM_BYPASS, &bypass);
                        for (const std::uint32_t frames : FRAME_COUNTS) {
                            results |= Process(audio, audio, effect, frames);
                            reads += GetParam(effect, PARAM_BYPASS) + GetParam(effect, PARAM_FADE_TIME_MS);
                        }
                    }
                    results |= SetParam(effect, PARAM_RESET_LIMITER, nullptr);
                }
                reads += GetParam(effect, 0x12345678u);
                unknown = SetParam(effect, 0x12345678u, nullptr);
            });
            Deallocate(effect);
            EXPECT_EQ(counts.allocations, 0);
            EXPECT_EQ(counts.frees, 0);
            EXPECT_EQ(results, RESULT_OK);
            EXPECT_EQ(unknown, RESULT_UNKNOWN_PARAM);
            EXPECT_NE(reads, 0); // the reads happened and were not optimised away
        }
    }
}

} // namespace
