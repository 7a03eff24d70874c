// run() must never touch the heap, whatever the block size and whatever the controls do meanwhile. Its own
// executable: the allocation hook replaces the allocator of the whole process, the dlopen'ed plugin's included.
#include "plugins/Lv2TestHost.h"
#include "support/AllocationHook.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

namespace {

TEST(Lv2PluginRealtime, RunNeverUsesTheHeap)
{
    lv2_test::PluginBinary binary;
    ASSERT_NE(binary.Descriptor(), nullptr) << dlerror();
    const std::size_t frames = 160000;
    const lv2_test::Stereo in = {Program(frames, 31), Program(frames, 32)};
    lv2_test::Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};

    // The hook must see the plugin's own allocations, or a count of 0 below would prove nothing.
    allocation_hook::Arm();
    lv2_test::PluginInstance plugin(binary.Descriptor());
    const long instantiateAllocations = allocation_hook::Allocations();
    allocation_hook::Disarm();
    ASSERT_TRUE(plugin.Valid());
    EXPECT_GT(instantiateAllocations, 0);

    const std::uint32_t blocks[] = {0, 480, 4096, 70001, 1, 1024};
    allocation_hook::Arm();
    std::size_t done = 0;
    for (std::size_t i = 0; done < frames; ++i) {
        const std::uint32_t count =
            std::min<std::uint32_t>(blocks[i % std::size(blocks)], static_cast<std::uint32_t>(frames - done));
        plugin.enabled = (i / 3) % 2 == 0 ? 1.0f : 0.0f; // a faded switch every third block
        plugin.fadeTime = i % 5 == 0 ? 50.0f : 200.0f;
        plugin.Run(&in.left[done], &in.right[done], &out.left[done], &out.right[done], count);
        done += count;
    }
    const long allocations = allocation_hook::Allocations();
    const long frees = allocation_hook::Frees();
    allocation_hook::Disarm();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
}

} // namespace
