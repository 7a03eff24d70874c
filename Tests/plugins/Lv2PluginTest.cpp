// The plugin binary loaded as a host loads it, run next to the library driven directly: every output bit must
// match what the library gives for the same calls, whatever the block size, buffer sharing or control changes.
#include "OrvoLimiter.h"
#include "plugins/Lv2TestHost.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using lv2_test::PluginBinary;
using lv2_test::PluginInstance;
using lv2_test::RATE;
using lv2_test::Stereo;

Stereo TestSignal(std::size_t frames)
{
    return {Program(frames, 11), Program(frames, 12)};
}

// The library as the plugin must drive it: planar float, pieces of at most ORVO_MAX_BLOCK_FRAMES.
class Library {
  public:
    explicit Library(std::uint32_t rate) : effect_(InitEffect(32, 2, 0, rate)) {}
    ~Library() { Deallocate(effect_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void Set(std::uint32_t id, std::int32_t value) { ASSERT_EQ(SetParam(effect_, id, &value), RESULT_OK); }

    void Run(const Stereo& in, Stereo* out, std::size_t from, std::size_t count)
    {
        for (std::size_t done = 0; done < count;) {
            const std::size_t frames = std::min<std::size_t>(count - done, ORVO_MAX_BLOCK_FRAMES);
            const float* source[2] = {&in.left[from + done], &in.right[from + done]};
            float* target[2] = {&out->left[from + done], &out->right[from + done]};
            ASSERT_EQ(Process(source, target, effect_, static_cast<std::uint32_t>(frames)), RESULT_OK);
            done += frames;
        }
    }

  private:
    LimiterEffect* effect_;
};

Stereo LibraryOutput(const Stereo& in)
{
    Stereo out = {std::vector<float>(in.left.size()), std::vector<float>(in.right.size())};
    Library library(static_cast<std::uint32_t>(RATE));
    library.Run(in, &out, 0, in.left.size());
    return out;
}

// Counts the samples whose bits differ, so a failure says how much went wrong, not only where.
std::size_t Mismatches(const std::vector<float>& expected, const std::vector<float>& actual)
{
    EXPECT_EQ(expected.size(), actual.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        if (Bits(expected[i]) != Bits(actual[i])) ++count;
    }
    return count;
}

class Lv2Plugin : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(binary_.Handle(), nullptr) << dlerror();
        ASSERT_NE(binary_.Descriptor(), nullptr);
    }
    const LV2_Descriptor* Descriptor() const { return binary_.Descriptor(); }
    void* Handle() const { return binary_.Handle(); }

  private:
    PluginBinary binary_;
};

TEST_F(Lv2Plugin, DescribesOnePluginAndExportsOnlyItsDescriptor)
{
    EXPECT_EQ(std::string(Descriptor()->URI), "urn:orvolimiter:limiter");
    using Entry = const LV2_Descriptor* (*)(std::uint32_t);
    const auto entry = reinterpret_cast<Entry>(dlsym(Handle(), "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(1), nullptr);
    // The library inside is linked in privately: its entry points must not interpose on another copy's.
    for (const char* name : {"InitEffect", "ReinitEffect", "Deallocate", "Process", "SetParam", "GetParam"}) {
        EXPECT_EQ(dlsym(Handle(), name), nullptr) << name;
    }
}

// Host block sizes the library never takes in one call: above its 1024-frame pieces, and at and above 65536,
// where a count passed on unsplit would wrap. Blocks of 0 frames come in between. Each pattern repeats to the end.
TEST_F(Lv2Plugin, AnyBlockSizeGivesTheLibraryOutput)
{
    const std::vector<std::vector<std::uint32_t>> patterns = {
        {1}, {0, 37, 0, 1024}, {1023, 2}, {1025}, {4096, 0}, {65536}, {65537, 3}, {70001},
    };
    const std::size_t frames = 140000;
    const Stereo in = TestSignal(frames);
    const Stereo expected = LibraryOutput(in);
    for (const auto& pattern : patterns) {
        SCOPED_TRACE("pattern starting with " + std::to_string(pattern[0]));
        PluginInstance plugin(Descriptor());
        ASSERT_TRUE(plugin.Valid());
        Stereo out = {std::vector<float>(frames, -7.0f), std::vector<float>(frames, -7.0f)};
        std::size_t done = 0;
        for (std::size_t i = 0; done < frames; ++i) {
            const std::size_t count = std::min<std::size_t>(pattern[i % pattern.size()], frames - done);
            plugin.Run(&in.left[done], &in.right[done], &out.left[done], &out.right[done],
                       static_cast<std::uint32_t>(count));
            done += count;
        }
        EXPECT_EQ(Mismatches(expected.left, out.left), 0u);
        EXPECT_EQ(Mismatches(expected.right, out.right), 0u);
    }
}

// Hosts may give an input and an output port the same buffer; the crossed case feeds each output's buffer to
// the other channel's input.
TEST_F(Lv2Plugin, SharedBuffersGiveTheLibraryOutput)
{
    const std::size_t frames = 20000;
    const std::size_t block = 3000; // split into pieces inside the plugin
    const Stereo in = TestSignal(frames);
    const Stereo expected = LibraryOutput(in);

    PluginInstance inPlace(Descriptor());
    ASSERT_TRUE(inPlace.Valid());
    Stereo a = in;
    inPlace.RunBlocks(a, &a, 0, frames, block);
    EXPECT_EQ(Mismatches(expected.left, a.left), 0u);
    EXPECT_EQ(Mismatches(expected.right, a.right), 0u);

    PluginInstance crossed(Descriptor());
    ASSERT_TRUE(crossed.Valid());
    std::vector<float> left = in.left;   // in_l, then out_r
    std::vector<float> right = in.right; // in_r, then out_l
    for (std::size_t done = 0; done < frames; done += block) {
        const auto count = static_cast<std::uint32_t>(std::min(block, frames - done));
        crossed.Run(&left[done], &right[done], &right[done], &left[done], count);
    }
    EXPECT_EQ(Mismatches(expected.left, right), 0u);
    EXPECT_EQ(Mismatches(expected.right, left), 0u);
}

// Turning the enabled port off and on must make the library's faded switches (BYPASS_FADE) at the same frames,
// over the fade time the port gives, clamped to the range the plugin declares.
TEST_F(Lv2Plugin, EnabledPortSwitchesThroughAFade)
{
    struct Case {
        float fadeTimePort;
        std::int32_t expectedMs;
    };
    const Case cases[] = {{200.0f, 200}, {50.0f, 50}, {49.6f, 50}, {0.0f, 0}, {-20.0f, 0}, {NAN, 0}, {1e6f, 10000}};
    const std::size_t block = 480;
    const std::size_t offAt = 10 * block;
    const std::size_t onAt = 40 * block;
    const std::size_t frames = 70 * block;
    const Stereo in = TestSignal(frames);
    for (const Case& c : cases) {
        SCOPED_TRACE("fade time port " + std::to_string(c.fadeTimePort));
        Stereo expected = {std::vector<float>(frames), std::vector<float>(frames)};
        Library library(static_cast<std::uint32_t>(RATE));
        if (c.expectedMs != 200) library.Set(PARAM_FADE_TIME_MS, c.expectedMs);
        for (std::size_t at = 0; at < frames; at += block) {
            if (at == offAt) library.Set(PARAM_BYPASS, BYPASS_ON | BYPASS_FADE);
            if (at == onAt) library.Set(PARAM_BYPASS, BYPASS_FADE);
            library.Run(in, &expected, at, block);
        }

        PluginInstance plugin(Descriptor());
        ASSERT_TRUE(plugin.Valid());
        plugin.fadeTime = c.fadeTimePort;
        Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
        plugin.RunBlocks(in, &out, 0, offAt, block);
        plugin.enabled = 0.0f;
        plugin.RunBlocks(in, &out, offAt, onAt - offAt, block);
        plugin.enabled = 1.0f;
        plugin.RunBlocks(in, &out, onAt, frames - onAt, block);
        EXPECT_EQ(Mismatches(expected.left, out.left), 0u);
        EXPECT_EQ(Mismatches(expected.right, out.right), 0u);
    }
}

// A stream that starts bypassed passes its input through untouched from the first frame (no fade-in from the
// limited signal, no delay), and activate() starts a new stream: nothing of the previous one is left.
TEST_F(Lv2Plugin, StreamStartsInTheEnabledPortsState)
{
    const std::size_t frames = 8192;
    const Stereo in = TestSignal(frames);
    PluginInstance plugin(Descriptor());
    ASSERT_TRUE(plugin.Valid());
    plugin.enabled = 0.0f;
    Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
    plugin.RunBlocks(in, &out, 0, frames, 512);
    EXPECT_EQ(Mismatches(in.left, out.left), 0u);
    EXPECT_EQ(Mismatches(in.right, out.right), 0u);

    // Limit a first stream, then restart and limit a second one as a fresh instance would.
    plugin.enabled = 1.0f;
    plugin.Restart();
    plugin.RunBlocks(in, &out, 0, frames, 512);
    plugin.Restart();
    const Stereo second = {Program(frames, 21), Program(frames, 22)};
    plugin.RunBlocks(second, &out, 0, frames, 512);
    const Stereo expected = LibraryOutput(second);
    EXPECT_EQ(Mismatches(expected.left, out.left), 0u);
    EXPECT_EQ(Mismatches(expected.right, out.right), 0u);
}

TEST_F(Lv2Plugin, ReportsTheLookaheadAsLatency)
{
    PluginInstance plugin(Descriptor());
    ASSERT_TRUE(plugin.Valid());
    EXPECT_EQ(plugin.latency, 131.0f); // on activate, before any audio
    plugin.latency = -1.0f;
    float sample = 0.0f;
    plugin.Run(&sample, &sample, &sample, &sample, 0);
    EXPECT_EQ(plugin.latency, 131.0f);
}

} // namespace
