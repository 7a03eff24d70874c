// The plugin binary loaded as a host loads it, run next to the library driven directly: every output bit must
// match what the library gives for the same calls, whatever the block size, buffer sharing or control changes.
#include "OrvoLimiter.h"
#include "plugins/Lv2TestHost.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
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
// where a count passed on unsplit would wrap. Blocks of 0 frames come in between, and block sizes that change
// while the stream plays. Each pattern repeats to the end.
TEST_F(Lv2Plugin, AnyBlockSizeGivesTheLibraryOutput)
{
    const std::vector<std::vector<std::uint32_t>> patterns = {
        {1},
        {0, 37, 0, 1024},
        {1023, 2},
        {1025},
        {4096, 0},
        {65536},
        {65537, 3},
        {70001},
        {256, 256, 2048, 2048, 8192, 8192, 1024, 256}, // a server changing its quantum while it plays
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

// The input as the bypassed plugin must give it: delayed by the latency, silence first.
Stereo Delayed(const Stereo& in)
{
    Stereo out = in;
    for (std::vector<float>* channel : {&out.left, &out.right}) {
        channel->insert(channel->begin(), ORVO_LATENCY_FRAMES, 0.0f);
        channel->resize(in.left.size());
    }
    return out;
}

// The library's crossfade gain, frame by frame, for faded switches made before the given frames: a bypassed
// instance fed ones writes out exactly the gain it applies.
std::vector<float> FadeGains(std::size_t frames, const std::vector<std::size_t>& switchesAt, std::int32_t fadeMs)
{
    const Stereo ones = {std::vector<float>(frames, 1.0f), std::vector<float>(frames, 1.0f)};
    Stereo gains = {std::vector<float>(frames), std::vector<float>(frames)};
    Library fader(static_cast<std::uint32_t>(RATE));
    fader.Set(PARAM_BYPASS, BYPASS_ON);
    fader.Set(PARAM_FADE_TIME_MS, fadeMs);
    std::size_t at = 0;
    for (const std::size_t next : switchesAt) {
        fader.Run(ones, &gains, at, next - at);
        fader.Set(PARAM_BYPASS, BYPASS_ON | BYPASS_FADE);
        at = next;
    }
    fader.Run(ones, &gains, at, frames - at);
    return gains.left;
}

// Counts the frames in [from, to) where `actual` differs from `expected` in either channel.
std::size_t MismatchesIn(const Stereo& expected, const Stereo& actual, std::size_t from, std::size_t to)
{
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (Bits(expected.left[i]) != Bits(actual.left[i]) || Bits(expected.right[i]) != Bits(actual.right[i])) {
            ++count;
        }
    }
    return count;
}

// Switching the enabled port off and on fades out and back in over the fade time the port gives (clamped to the
// declared range), and the audio never moves: the limited signal and the bypassed one both lag the input by the
// latency, so each half of the fade is one of them times the library's crossfade gain, and the source changes at
// the bottom, where the gain is 0.
TEST_F(Lv2Plugin, EnabledPortSwitchesThroughAFadeAndKeepsTheLatency)
{
    const std::size_t block = 480;
    const std::size_t offAt = 10 * block;
    struct Case {
        float fadeTimePort;
        std::int32_t expectedMs;
        std::size_t onAt;
    };
    // Switched back on after the fade, or while it runs: falling (10 s), and rising again (50 ms: the bottom is
    // 1201 frames after the switch, the top 2402).
    const Case cases[] = {{200.0f, 200, 40 * block}, {50.0f, 50, 40 * block}, {49.6f, 50, 40 * block},
                          {0.0f, 0, 40 * block},     {-20.0f, 0, 40 * block}, {NAN, 0, 40 * block},
                          {1e6f, 10000, 40 * block}, {50.0f, 50, 13 * block}};
    const std::size_t frames = 70 * block;
    const Stereo in = TestSignal(frames);
    const Stereo limited = LibraryOutput(in);
    const Stereo bypassed = Delayed(in);
    for (const Case& c : cases) {
        SCOPED_TRACE("fade time port " + std::to_string(c.fadeTimePort) + ", on at " + std::to_string(c.onAt));
        const std::size_t onAt = c.onAt;
        // No fade time, no fade: the source changes on the switch's first frame, at full gain.
        const std::vector<float> gains =
            c.expectedMs == 0 ? std::vector<float>(frames, 1.0f) : FadeGains(frames, {offAt, onAt}, c.expectedMs);
        Stereo expected = {std::vector<float>(frames), std::vector<float>(frames)};
        bool fromEngine = true;
        for (std::size_t i = 0; i < frames; ++i) {
            if (gains[i] == 0.0f) fromEngine = i < onAt ? false : true;
            if (c.expectedMs == 0) fromEngine = i < offAt || i >= onAt;
            const Stereo& source = fromEngine ? limited : bypassed;
            expected.left[i] = source.left[i] * gains[i];
            expected.right[i] = source.right[i] * gains[i];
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
        // Once each fade is over the output is the bypassed or the limited signal itself, bit for bit.
        const std::size_t fadeFrames = static_cast<std::size_t>(c.expectedMs) * 48 + 2;
        if (offAt + fadeFrames < onAt) {
            EXPECT_EQ(MismatchesIn(bypassed, out, offAt + fadeFrames, onAt), 0u);
        }
        if (onAt + fadeFrames < frames) {
            EXPECT_EQ(MismatchesIn(limited, out, onAt + fadeFrames, frames), 0u);
        }
    }
}

// With a fade time of 0 the switch is a clean cut: the frame after the last limited one is the first bypassed one
// and the other way round, never a frame of silence between (which the library's shortest fade would give, a
// click). Switches at odd frames and in runs of varied length; a fade begun with a longer time ends at once when
// the time drops to 0.
TEST_F(Lv2Plugin, WithoutAFadeTimeTheSwitchIsACleanCut)
{
    const std::size_t frames = 30000;
    const Stereo in = TestSignal(frames);
    const Stereo limited = LibraryOutput(in);
    const Stereo bypassed = Delayed(in);
    struct Case {
        std::size_t block;
        std::vector<std::size_t> switches; // frames at which the enabled port flips, starting on
    };
    const Case cases[] = {{480, {4800, 9600, 14400}},
                          {1, {1000, 1001, 1003, 20000}},
                          {4096, {4096, 8192}},
                          {333, {333, 2997, 3330, 29970}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block));
        PluginInstance plugin(Descriptor());
        ASSERT_TRUE(plugin.Valid());
        plugin.fadeTime = 0.0f;
        Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
        Stereo expected = out;
        std::size_t at = 0;
        bool on = true;
        auto run = [&](std::size_t to) {
            for (std::size_t from = at; from < to;) {
                const std::size_t n = std::min(c.block, to - from);
                plugin.RunBlocks(in, &out, from, n, n);
                from += n;
            }
            const Stereo& source = on ? limited : bypassed;
            std::copy(source.left.begin() + at, source.left.begin() + to, expected.left.begin() + at);
            std::copy(source.right.begin() + at, source.right.begin() + to, expected.right.begin() + at);
            at = to;
        };
        for (const std::size_t next : c.switches) {
            run(next);
            on = !on;
            plugin.enabled = on ? 1.0f : 0.0f;
        }
        run(frames);
        EXPECT_EQ(Mismatches(expected.left, out.left), 0u);
        EXPECT_EQ(Mismatches(expected.right, out.right), 0u);
        for (const std::size_t next : c.switches)
            EXPECT_NE(Bits(out.left[next]), Bits(-0.0f)) << "at " << next;
    }

    PluginInstance plugin(Descriptor());
    ASSERT_TRUE(plugin.Valid());
    Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
    plugin.RunBlocks(in, &out, 0, 4800, 480);
    plugin.enabled = 0.0f;
    plugin.RunBlocks(in, &out, 4800, 2400, 480); // 50 ms into the 200 ms fade
    plugin.fadeTime = 0.0f;
    plugin.RunBlocks(in, &out, 7200, frames - 7200, 480);
    EXPECT_EQ(MismatchesIn(bypassed, out, 7200, frames), 0u);
}

// The fade as users hear it at 48000 Hz with the default 200 ms: the gain reaches 0 on the 4801st frame after
// the switch and is back at 1 on the 9602nd, not a frame earlier.
TEST_F(Lv2Plugin, DefaultFadeTakesTwoHundredMilliseconds)
{
    const std::size_t frames = 12000;
    const Stereo in = {std::vector<float>(frames, 0.25f), std::vector<float>(frames, 0.25f)};
    PluginInstance plugin(Descriptor());
    ASSERT_TRUE(plugin.Valid());
    Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
    plugin.RunBlocks(in, &out, 0, 1000, 500);
    plugin.enabled = 0.0f;
    plugin.RunBlocks(in, &out, 1000, frames - 1000, 500);
    std::size_t firstZero = 0;
    std::size_t firstFull = 0;
    for (std::size_t i = 1000; i < frames; ++i) {
        if (firstZero == 0 && out.left[i] == 0.0f) firstZero = i;
        if (firstZero != 0 && firstFull == 0 && Bits(out.left[i]) == Bits(0.25f)) firstFull = i;
    }
    EXPECT_EQ(firstZero, 1000u + 4800u);
    EXPECT_EQ(firstFull, 1000u + 9601u);
}

// Audio the limiter held when the bypass began must never come out when it is switched back on: a loud passage
// that ends as the bypass begins, then silence. The first frame after switching on is long past the loud
// passage, so everything from there on must be exact silence; stale audio would show as a loud burst.
TEST_F(Lv2Plugin, SwitchingBackOnPlaysNoOldAudio)
{
    const std::size_t block = 256;
    const std::size_t offAt = 40 * block;
    const std::size_t onAt = 100 * block;
    const std::size_t frames = 140 * block;
    Stereo in = {std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
    const Stereo loud = TestSignal(offAt);
    std::copy(loud.left.begin(), loud.left.end(), in.left.begin());
    std::copy(loud.right.begin(), loud.right.end(), in.right.begin());
    for (const float fadeTime : {200.0f, 0.0f}) {
        SCOPED_TRACE("fade time " + std::to_string(fadeTime));
        PluginInstance plugin(Descriptor());
        ASSERT_TRUE(plugin.Valid());
        plugin.fadeTime = fadeTime;
        Stereo out = {std::vector<float>(frames, -7.0f), std::vector<float>(frames, -7.0f)};
        plugin.RunBlocks(in, &out, 0, offAt, block);
        plugin.enabled = 0.0f;
        plugin.RunBlocks(in, &out, offAt, onAt - offAt, block);
        plugin.enabled = 1.0f;
        plugin.RunBlocks(in, &out, onAt, frames - onAt, block);
        std::size_t sounding = 0;
        for (std::size_t i = onAt; i < frames; ++i) {
            if (Bits(out.left[i]) != 0 || Bits(out.right[i]) != 0) ++sounding;
        }
        EXPECT_EQ(sounding, 0u);
        // The loud passage itself did come out, so silence above is not an instance that plays nothing.
        EXPECT_NE(Bits(out.left[offAt / 2]), 0u);
    }
}

// Any value above 0 is on, 0 and below are off, and NaN keeps the state the port had before.
TEST_F(Lv2Plugin, EnabledPortTakesLv2Values)
{
    struct Case {
        float before;
        float value;
        bool on;
    };
    const Case cases[] = {{0.0f, 0.25f, true}, {1.0f, -0.5f, false}, {1.0f, NAN, true},    {0.0f, NAN, false},
                          {0.0f, 2.0f, true},  {1.0f, 0.0f, false},  {1.0f, -0.0f, false}, {0.0f, 1e-30f, true}};
    const std::size_t block = 480;
    const std::size_t switchAt = 20 * block;
    const std::size_t frames = 60 * block;
    const Stereo in = TestSignal(frames);
    const Stereo limited = LibraryOutput(in);
    const Stereo bypassed = Delayed(in);
    for (const Case& c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.before) + " to " + std::to_string(c.value));
        PluginInstance plugin(Descriptor());
        ASSERT_TRUE(plugin.Valid());
        Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
        plugin.enabled = c.before;
        plugin.RunBlocks(in, &out, 0, switchAt, block);
        EXPECT_EQ(MismatchesIn(c.before > 0.0f ? limited : bypassed, out, 0, switchAt), 0u);
        plugin.enabled = c.value;
        plugin.RunBlocks(in, &out, switchAt, frames - switchAt, block);
        // The fade is over 9602 frames after the switch; the rest is the state the value asks for.
        EXPECT_EQ(MismatchesIn(c.on ? limited : bypassed, out, switchAt + 9602, frames), 0u);
    }
}

// A stream that starts bypassed passes its input through untouched from the first frame, already delayed by
// the latency (no fade-in from the limited signal), and activate() starts a new stream: nothing of the
// previous one is left.
TEST_F(Lv2Plugin, StreamStartsInTheEnabledPortsState)
{
    const std::size_t frames = 8192;
    const Stereo in = TestSignal(frames);
    PluginInstance plugin(Descriptor());
    ASSERT_TRUE(plugin.Valid());
    plugin.enabled = 0.0f;
    Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
    plugin.RunBlocks(in, &out, 0, frames, 512);
    const Stereo bypassed = Delayed(in);
    EXPECT_EQ(Mismatches(bypassed.left, out.left), 0u);
    EXPECT_EQ(Mismatches(bypassed.right, out.right), 0u);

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

    // A restart in the middle of a bypass, too, leaves nothing of the previous stream in the delay line.
    plugin.enabled = 0.0f;
    plugin.RunBlocks(in, &out, 0, 1000, 500);
    plugin.Restart();
    plugin.RunBlocks(second, &out, 0, frames, 512);
    const Stereo secondBypassed = Delayed(second);
    EXPECT_EQ(Mismatches(secondBypassed.left, out.left), 0u);
    EXPECT_EQ(Mismatches(secondBypassed.right, out.right), 0u);
}

// The meter reads, not writes: the same stream with and without the port connected gives the same bits, the
// library's own output, and the meter does show the limiter working on the loud programme.
TEST_F(Lv2Plugin, GainReductionMeterLeavesTheAudioAlone)
{
    const std::size_t frames = 48000;
    const std::size_t block = 1000;
    const Stereo in = TestSignal(frames);
    const Stereo expected = LibraryOutput(in);
    PluginInstance metered(Descriptor());
    PluginInstance unmetered(Descriptor());
    ASSERT_TRUE(metered.Valid() && unmetered.Valid());
    unmetered.DisconnectGainReduction();
    Stereo a = {std::vector<float>(frames), std::vector<float>(frames)};
    Stereo b = a;
    float largest = 0.0f;
    for (std::size_t at = 0; at < frames; at += block) {
        metered.RunBlocks(in, &a, at, block, block);
        unmetered.RunBlocks(in, &b, at, block, block);
        EXPECT_GE(metered.gainReduction, 0.0f);
        largest = std::max(largest, metered.gainReduction);
    }
    EXPECT_EQ(Mismatches(expected.left, a.left), 0u);
    EXPECT_EQ(Mismatches(expected.right, a.right), 0u);
    EXPECT_EQ(Mismatches(expected.left, b.left), 0u);
    EXPECT_GT(largest, 1.0f);
}

// The meter against the limiter's known behaviour: a signal far below the threshold is never reduced (exactly
// 0); a constant full-scale signal is drawn down until the gain settles at 0.576086879 (4.79 dB of reduction);
// silence shows none; a bypassed plugin applies none, however loud its input; a reduction beyond the declared
// 20 dB reads 20.
TEST_F(Lv2Plugin, GainReductionMeterReadsTheLimitersGain)
{
    struct Case {
        const char* name;
        float level;
        float enabled;
        double expectedDb;
        double tolerance;
    };
    const Case cases[] = {
        {"quiet", 0.25f, 1.0f, 0.0, 0.0},
        {"full scale", 1.0f, 1.0f, -20.0 * std::log10(0.576086879), 0.01},
        {"silence", 0.0f, 1.0f, 0.0, 0.0},
        {"bypassed", 1.0f, 0.0f, 0.0, 0.0},
        // 40 dB above full scale: more than the meter's range of 0 to 20 dB, which it shows as its top.
        {"beyond the meter's range", 100.0f, 1.0f, 20.0, 0.0},
    };
    const std::size_t frames = 6 * 48000;
    const std::size_t block = 4800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stereo in = {std::vector<float>(frames, c.level), std::vector<float>(frames, c.level)};
        PluginInstance plugin(Descriptor());
        ASSERT_TRUE(plugin.Valid());
        plugin.enabled = c.enabled;
        Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
        plugin.RunBlocks(in, &out, 0, frames, block);
        if (c.tolerance == 0.0) {
            EXPECT_EQ(plugin.gainReduction, static_cast<float>(c.expectedDb));
        } else {
            EXPECT_NEAR(plugin.gainReduction, c.expectedDb, c.tolerance);
        }
    }
}

// The meter with channels apart and levels at the edges of float: the limiter's gain is linked, so the loud
// channel's 4.79 dB is read whichever channel it is and whatever the other holds (silence, a quiet signal, the
// opposite sign); a level far past anything the limiter can bring down reads the port's maximum, 20 dB; levels
// far below the threshold, down to subnormals, read exactly 0.
TEST_F(Lv2Plugin, GainReductionMeterWithUnequalChannelsAndExtremeLevels)
{
    const double fullScaleDb = -20.0 * std::log10(0.576086879);
    struct Case {
        const char* name;
        float left;
        float right;
        double expectedDb;
        double tolerance;
    };
    const Case cases[] = {
        {"loud left, silent right", 1.0f, 0.0f, fullScaleDb, 0.01},
        {"silent left, loud right", 0.0f, 1.0f, fullScaleDb, 0.01},
        {"quiet left, loud right", 0.25f, 1.0f, fullScaleDb, 0.01},
        {"loud negative left, quiet right", -1.0f, 0.25f, fullScaleDb, 0.01},
        {"far too loud, right only", 0.0f, 1e30f, 20.0, 0.0},
        {"near the largest float, left only", -3e38f, 0.0f, 20.0, 0.0},
        {"quiet left, subnormal right", 0.25f, 1e-40f, 0.0, 0.0},
        {"subnormal left, silent right", -1e-40f, 0.0f, 0.0, 0.0},
    };
    const std::size_t frames = 6 * 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stereo in = {std::vector<float>(frames, c.left), std::vector<float>(frames, c.right)};
        PluginInstance plugin(Descriptor());
        ASSERT_TRUE(plugin.Valid());
        Stereo out = {std::vector<float>(frames), std::vector<float>(frames)};
        plugin.RunBlocks(in, &out, 0, frames, 4800);
        if (c.tolerance == 0.0) {
            EXPECT_EQ(plugin.gainReduction, static_cast<float>(c.expectedDb));
        } else {
            EXPECT_NEAR(plugin.gainReduction, c.expectedDb, c.tolerance);
        }
    }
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
    // The same while bypassed and in the middle of the fade: the bypassed audio is delayed as much.
    std::vector<float> buffer(480, 0.5f);
    plugin.enabled = 0.0f;
    for (int i = 0; i < 30; ++i) {
        plugin.latency = -1.0f;
        plugin.Run(buffer.data(), buffer.data(), buffer.data(), buffer.data(), 480);
        EXPECT_EQ(plugin.latency, 131.0f);
    }
}

} // namespace
