// The layer's bypass against the library itself: while limiting, the library's own bits; bypassed, the input
// delayed by the latency; in between, the library's crossfade gain on the one source or the other.
#include "support/Signals.h"

#include <OrvoFrontEnd.h>
#include <OrvoLimiter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

namespace fe = orvo::frontend;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t LATENCY = ORVO_LATENCY_FRAMES;

struct Stereo {
    std::vector<float> left, right;
};

Stereo TestProgram(std::size_t frames)
{
    return {Program(frames, 11), Program(frames, 12)};
}

Stereo Silence(std::size_t frames)
{
    return {std::vector<float>(frames), std::vector<float>(frames)};
}

// The library alone on the whole stream, never bypassed.
Stereo LibraryOutput(const Stereo& in)
{
    LimiterEffect* effect = InitEffect(32, 2, 0, RATE);
    Stereo out = Silence(in.left.size());
    const float* input[2] = {in.left.data(), in.right.data()};
    float* output[2] = {out.left.data(), out.right.data()};
    Process(input, output, effect, static_cast<std::uint32_t>(in.left.size()));
    Deallocate(effect);
    return out;
}

// A switch asked for before the call that starts at frame `at`.
struct Switch {
    std::size_t at;
    bool limiting;
    bool fade;
};

// The stream through the record, in calls of the given lengths (repeated), with the switches between calls.
Stereo Feed(fe::LatentBypass* bypass, const Stereo& in, const std::vector<int>& cuts,
            const std::vector<Switch>& switches, bool inPlace = false)
{
    Stereo out = inPlace ? in : Silence(in.left.size());
    const std::size_t frames = in.left.size();
    std::size_t next = 0;
    for (std::size_t at = 0, k = 0; at < frames; ++k) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(cuts[k % cuts.size()]), frames - at);
        while (next < switches.size() && switches[next].at <= at) {
            fe::SwitchLatentBypass(bypass, switches[next].limiting, switches[next].fade);
            ++next;
        }
        const Stereo& source = inPlace ? out : in;
        const float* input[2] = {source.left.data() + at, source.right.data() + at};
        float* output[2] = {out.left.data() + at, out.right.data() + at};
        fe::ProcessLatentBypass(bypass, input, output, static_cast<std::uint32_t>(n), nullptr);
        at += n;
    }
    return out;
}

// The same through a fresh record with the given fade time.
Stereo RunStream(const Stereo& in, const std::vector<int>& cuts, const std::vector<Switch>& switches,
                 std::int32_t fadeMs, bool inPlace = false)
{
    fe::LatentBypass bypass;
    EXPECT_TRUE(fe::InitLatentBypass(&bypass, RATE));
    fe::SetLatentBypassFadeTime(&bypass, fadeMs);
    Stereo out = Feed(&bypass, in, cuts, switches, inPlace);
    fe::FreeLatentBypass(&bypass);
    return out;
}

float Delayed(const std::vector<float>& in, std::size_t i)
{
    return i < LATENCY ? 0.0f : in[i - LATENCY];
}

// Frames from..to where got and expected differ in bits, per channel; expected(c, i) gives the sample.
template <typename Expected>
std::size_t Mismatches(const Stereo& got, std::size_t from, std::size_t to, Expected expected)
{
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i) {
        count += Bits(got.left[i]) != Bits(expected(0, i));
        count += Bits(got.right[i]) != Bits(expected(1, i));
    }
    return count;
}

// The samples of a stream, and of its input delayed by the latency, as Mismatches takes them.
auto SamplesOf(const Stereo& s)
{
    return [&s](int c, std::size_t i) { return (c == 0 ? s.left : s.right)[i]; };
}

auto DelayedOf(const Stereo& s)
{
    return [&s](int c, std::size_t i) { return Delayed(c == 0 ? s.left : s.right, i); };
}

} // namespace

// While it limits, the layer is the library alone, however the stream is cut (pieces above and below the
// library's block, odd lengths) and in place or not.
TEST(LatentBypass, LimitingIsTheLibrarysOwnOutput)
{
    const Stereo in = TestProgram(20000);
    const Stereo expected = LibraryOutput(in);
    const std::vector<std::vector<int>> cutsTable = {
        {1024}, {128}, {5000}, {1, 7, 1023, 1025, 333}, RandomCounts(64, 3000, 5)};
    for (const auto& cuts : cutsTable) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(inPlace ? "in place" : "apart");
            const Stereo out = RunStream(in, cuts, {}, 200, inPlace);
            EXPECT_EQ(Mismatches(out, 0, in.left.size(), SamplesOf(expected)), 0u);
        }
    }
}

// Bypassed and back: with no fade the source changes on the switch's frame, with nothing in between; with a
// fade, once it is over. Bypassed output is the input delayed by the latency; after switching back the output is
// the library's as if it had never been bypassed, so nothing older than the latency comes out.
TEST(LatentBypass, BypassKeepsTheLatencyAndSwitchingBackReplaysNothing)
{
    const std::size_t frames = 48000;
    const Stereo in = TestProgram(frames);
    const Stereo limited = LibraryOutput(in);
    const auto delayed = DelayedOf(in);
    const auto library = SamplesOf(limited);
    struct Case {
        const char* name;
        std::int32_t fadeMs;
        bool fade;
        std::size_t settle; // frames after a switch until the fade is over
    };
    const Case cases[] = {
        {"fade time 0", 0, true, 0},       {"switched at once", 200, false, 0},  {"negative fade time", -5, true, 0},
        {"10 ms fade", 10, true, 480 + 2}, {"100 ms fade", 100, true, 4800 + 2},
    };
    const std::size_t off = 18 * 512; // switches between calls
    const std::size_t on = 58 * 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stereo out = RunStream(in, {512}, {{off, false, c.fade}, {on, true, c.fade}}, c.fadeMs);
        EXPECT_EQ(Mismatches(out, 0, off, library), 0u);
        EXPECT_EQ(Mismatches(out, off + c.settle, on, delayed), 0u);
        EXPECT_EQ(Mismatches(out, on + c.settle, frames, library), 0u);
    }
}

// During a fade the output is the library's crossfade gain, from an instance bypassed and fed ones the same
// way, times the limited stream down to the bottom and the delayed input from there.
TEST(LatentBypass, AFadeIsTheLibrarysRampOverTheTwoSources)
{
    const std::size_t frames = 47 * 256; // whole calls
    const std::size_t cut = 256;
    const std::size_t switchAt = 2048;
    const Stereo in = TestProgram(frames);
    const Stereo limited = LibraryOutput(in);
    const Stereo out = RunStream(in, {static_cast<int>(cut)}, {{switchAt, false, true}}, 40);

    LimiterEffect* fader = InitEffect(32, 2, 0, RATE);
    const std::int32_t on = BYPASS_ON;
    const std::int32_t fadeMs = 40;
    SetParam(fader, PARAM_BYPASS, &on);
    SetParam(fader, PARAM_FADE_TIME_MS, &fadeMs);
    std::vector<float> gain(frames, 1.0f);
    std::vector<float> ones(cut, 1.0f);
    std::vector<float> right(cut);
    for (std::size_t at = 0; at < frames; at += cut) {
        if (at == switchAt) {
            const std::int32_t fade = BYPASS_ON | BYPASS_FADE;
            SetParam(fader, PARAM_BYPASS, &fade);
        }
        const float* input[2] = {ones.data(), ones.data()};
        float* output[2] = {gain.data() + at, right.data()};
        if (at >= switchAt) Process(input, output, fader, static_cast<std::uint32_t>(cut));
    }
    Deallocate(fader);

    bool bottom = false;
    std::size_t dipped = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        bottom = bottom || gain[i] == 0.0f;
        dipped += gain[i] < 1.0f;
        const float l = (bottom ? Delayed(in.left, i) : limited.left[i]) * gain[i];
        const float r = (bottom ? Delayed(in.right, i) : limited.right[i]) * gain[i];
        ASSERT_EQ(Bits(out.left[i]), Bits(l)) << "frame " << i;
        ASSERT_EQ(Bits(out.right[i]), Bits(r)) << "frame " << i;
    }
    EXPECT_TRUE(bottom);
    EXPECT_GT(dipped, 1000u); // the ramp did run, over about the 40 ms
}

// A stream that starts bypassed has nothing to fade from: it is the delayed input from the first frame.
TEST(LatentBypass, StartingBypassedNeedsNoFade)
{
    const Stereo in = TestProgram(6000);
    const Stereo out = RunStream(in, {300}, {{0, false, true}}, 200);
    EXPECT_EQ(Mismatches(out, 0, in.left.size(), DelayedOf(in)), 0u);
}

// Mono: one input buffer as both channels and no right output writes the left of the same stereo run.
TEST(LatentBypass, MonoIsTheLeftOfDualMono)
{
    const std::vector<float> mono = Program(10000, 3);
    const Stereo dual = {mono, mono};
    const Stereo expected = RunStream(dual, {700}, {{4000, false, true}, {7000, true, false}}, 20);
    fe::LatentBypass bypass;
    ASSERT_TRUE(fe::InitLatentBypass(&bypass, RATE));
    fe::SetLatentBypassFadeTime(&bypass, 20);
    std::vector<float> out(mono.size(), -7.0f);
    for (std::size_t at = 0; at < mono.size(); at += 700) {
        if (at == 4200) fe::SwitchLatentBypass(&bypass, false, true); // the first call at or after 4000
        if (at == 7000) fe::SwitchLatentBypass(&bypass, true, false);
        const std::size_t n = std::min<std::size_t>(700, mono.size() - at);
        const float* input[2] = {mono.data() + at, mono.data() + at};
        float* output[2] = {out.data() + at, nullptr};
        fe::ProcessLatentBypass(&bypass, input, output, static_cast<std::uint32_t>(n), nullptr);
    }
    fe::FreeLatentBypass(&bypass);
    for (std::size_t i = 0; i < mono.size(); ++i)
        ASSERT_EQ(Bits(out[i]), Bits(expected.left[i])) << "frame " << i;
}

// After a reset the record gives what a fresh one gives, limiting or bypassed, in the middle of a fade too.
TEST(LatentBypass, ResetIsAFreshStream)
{
    const Stereo first = TestProgram(5512);
    const Stereo second = {Program(9000, 21), Program(9000, 22)};
    for (bool limiting : {true, false}) {
        SCOPED_TRACE(limiting ? "limiting" : "bypassed");
        const Stereo expected = RunStream(second, {512}, {{0, limiting, false}}, 30);
        fe::LatentBypass bypass;
        ASSERT_TRUE(fe::InitLatentBypass(&bypass, RATE));
        fe::SetLatentBypassFadeTime(&bypass, 30);
        // A fade that still runs when the reset comes.
        Feed(&bypass, first, {5000, 512}, {{5000, limiting, true}});
        fe::ResetLatentBypass(&bypass);
        const Stereo out = Feed(&bypass, second, {512}, {});
        fe::FreeLatentBypass(&bypass);
        EXPECT_EQ(Mismatches(out, 0, out.left.size(), SamplesOf(expected)), 0u);
    }
}

// The measured ratio is the largest |delayed input| / |output| among the limited samples, as computed from the
// library's output directly; bypassed samples are not measured.
TEST(LatentBypass, MeasuresTheLargestRatioOfTheLimitedSamples)
{
    const std::size_t frames = 8000;
    const Stereo in = TestProgram(frames);
    const Stereo limited = LibraryOutput(in);
    float expected = 0.0f;
    for (std::size_t i = LATENCY; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float a = std::fabs(Delayed(c == 0 ? in.left : in.right, i));
            const float l = std::fabs((c == 0 ? limited.left : limited.right)[i]);
            if (a > 0.0f) expected = std::max(expected, a / l);
        }
    }
    ASSERT_GT(expected, 1.5f); // the programme makes the limiter work

    fe::LatentBypass bypass;
    ASSERT_TRUE(fe::InitLatentBypass(&bypass, RATE));
    Stereo out = Silence(frames);
    const float* input[2] = {in.left.data(), in.right.data()};
    float* output[2] = {out.left.data(), out.right.data()};
    float ratio = 0.0f;
    fe::ProcessLatentBypass(&bypass, input, output, static_cast<std::uint32_t>(frames), &ratio);
    EXPECT_EQ(Bits(ratio), Bits(expected));

    fe::SwitchLatentBypass(&bypass, false, false);
    float bypassedRatio = 0.0f;
    fe::ProcessLatentBypass(&bypass, input, output, static_cast<std::uint32_t>(frames), &bypassedRatio);
    EXPECT_EQ(bypassedRatio, 0.0f);
    fe::FreeLatentBypass(&bypass);
}
