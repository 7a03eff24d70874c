// The library through its entry points against the sample-at-a-time reference, bit for bit: every format and
// layout, in place or not, cut into calls of many sizes (beyond 1024 frames and with the upper 16 bits of the
// frame count set), with bypass switches, crossfades, fade times and limiter resets between calls; each with the
// variants of every instruction set this machine runs, the plain ones included.
#include "support/Reference.h"
#include "support/EffectHandle.h"
#include "support/HostBuffer.h"
#include "support/Signals.h"
#include "transport/InstructionSetCases.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Layout {
    const char* name;
    bool interleaved;
    int channelCount; // above 2 only through ReinitEffect
};

struct Scenario {
    int sampleBits;
    std::uint32_t rate;
    Layout layout;
    bool inPlace;
    const char* splitName;
    std::vector<int> calls; // frame counts, cycled
    bool hostile = false;   // float only: runs of extreme values instead of program material
    InstructionSet isa = ISA_PLAIN;
};

// Host control between calls, applied at the first call boundary at or after `frame`.
struct Event {
    std::size_t frame;
    std::uint32_t id;
    std::int32_t value;
};

const Event kEvents[] = {
    {2500, PARAM_FADE_TIME_MS, 50},
    {3000, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
    {6000, PARAM_BYPASS, BYPASS_FADE},
    {6600, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE}, // during the fade-in
    {9000, PARAM_BYPASS, 0},
    {9500, PARAM_BYPASS, BYPASS_FADE}, // a dip while limiting
    {12000, PARAM_BYPASS, BYPASS_ON},
    {13000, PARAM_RESET_LIMITER, 0},
    {14000, PARAM_BYPASS, 0},
    {15000, PARAM_RESET_LIMITER, 0},
    {16000, PARAM_FADE_TIME_MS, 0},
    {16100, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
    {17000, PARAM_FADE_TIME_MS, -20},
    {17100, PARAM_BYPASS, BYPASS_FADE}, // ends at once, still bypassed
    {17500, PARAM_FADE_TIME_MS, 7},
    {17600, PARAM_BYPASS, BYPASS_FADE},
    {19000, PARAM_FADE_TIME_MS, 251},
    {19100, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
    {21000, PARAM_BYPASS, 0}, // immediate, mid-fade: the fade's bottom applies 0 again
    {24000, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
    {24300, PARAM_RESET_LIMITER, 0}, // the fade goes on
};

constexpr std::size_t kFrames = 30000;

void Apply(LimiterEffect* effect, reference::Effect* model, const Event& e)
{
    if (e.id == PARAM_RESET_LIMITER) {
        ASSERT_EQ(SetParam(effect, e.id, nullptr), RESULT_OK);
        model->ResetLimiter();
    } else {
        ASSERT_EQ(Set(effect, e.id, e.value), RESULT_OK);
        if (e.id == PARAM_BYPASS)
            model->SetBypass(e.value);
        else
            model->SetFadeTimeMs(e.value);
    }
}

HostBuffer MakeInput(const Scenario& s)
{
    HostBuffer in(s.sampleBits / 8, s.layout.channelCount, s.layout.interleaved, kFrames, 0x3C);
    std::vector<float> left = Program(kFrames, 101), right = Program(kFrames, 202);
    if (s.hostile) {
        in.Fill(Hostile(kFrames, 303), Hostile(kFrames, 404));
        return in;
    }
    for (float& x : right)
        x *= 0.7f;
    if (s.sampleBits == 32) {
        // Float carries what integers cannot: far beyond full scale, infinities, NaNs, signed zeros.
        for (std::size_t i = 4000; i < 4400; ++i)
            left[i] *= 16.0f;
        for (std::size_t i = 500; i < kFrames; i += 3001)
            left[i] = std::numeric_limits<float>::infinity();
        for (std::size_t i = 800; i < kFrames; i += 2333)
            right[i] = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 1200; i < kFrames; i += 1777)
            right[i] = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t i = 7000; i < 7100; ++i)
            left[i] = -0.0f;
    } else {
        for (std::size_t i = 4000; i < 4400; ++i)
            left[i] = i % 2 == 0 ? 1.0f : -1.0f; // both extremes
    }
    in.Fill(left, right);
    return in;
}

std::string Describe(const Scenario& s)
{
    return std::to_string(s.sampleBits) + "bit_" + s.layout.name + (s.inPlace ? "_inplace_" : "_") + s.splitName + "_" +
           InstructionSetName(s.isa);
}

std::string Name(const ::testing::TestParamInfo<Scenario>& info)
{
    return Describe(info.param);
}

// Keeps GoogleTest from printing the scenario's bytes into every test's name.
void PrintTo(const Scenario& s, std::ostream* out)
{
    *out << Describe(s);
}

class MatchesReference : public ::testing::TestWithParam<Scenario> {};

} // namespace

TEST_P(MatchesReference, EveryOutputByte)
{
    const Scenario& s = GetParam();
    EffectHandle effect(InitEffect(static_cast<std::uint8_t>(s.sampleBits), 2, s.layout.interleaved ? 1 : 0, s.rate));
    ASSERT_NE(effect, nullptr);
    if (s.layout.channelCount != 2)
        ReinitEffect(effect.get(), static_cast<std::uint8_t>(s.sampleBits),
                     static_cast<std::uint8_t>(s.layout.channelCount), 1, s.rate);
    SelectTransport(effect.get(), s.isa);
    reference::Effect model(s.sampleBits, s.layout.channelCount, s.layout.interleaved, s.rate);

    HostBuffer input = MakeInput(s);
    HostBuffer output =
        s.inPlace ? input : HostBuffer(input.sampleBytes, s.layout.channelCount, s.layout.interleaved, kFrames, 0xC3);
    HostBuffer expected = output;
    HostBuffer modelInput = input;

    std::size_t done = 0, nextEvent = 0;
    for (std::size_t call = 0; done < kFrames; ++call) {
        while (nextEvent < std::size(kEvents) && kEvents[nextEvent].frame <= done)
            Apply(effect.get(), &model, kEvents[nextEvent++]);
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(s.calls[call % s.calls.size()]), kFrames - done);
        // Every third call carries junk in the upper 16 bits, which the count ignores.
        const auto count = static_cast<std::uint32_t>(n) + (call % 3 == 2 ? 0x70000u : 0u);
        HostBuffer& out = s.inPlace ? input : output;
        ASSERT_EQ(Process(input.At(done), out.At(done), effect.get(), count), RESULT_OK);
        model.Process(modelInput.At(done), (s.inPlace ? modelInput : expected).At(done), static_cast<std::uint32_t>(n));
        done += n;
    }
    ASSERT_EQ(nextEvent, std::size(kEvents));

    const std::vector<std::uint8_t> got = (s.inPlace ? input : output).Bytes();
    const std::vector<std::uint8_t> want = (s.inPlace ? modelInput : expected).Bytes();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "first difference at byte " << i;
    EXPECT_EQ(::GetParam(effect.get(), PARAM_BYPASS), model.BypassState());
}

namespace {

std::vector<Scenario> Scenarios()
{
    const Layout layouts[] = {{"interleaved", true, 2}, {"interleaved4", true, 4}, {"planar", false, 2}};
    const struct {
        const char* name;
        std::vector<int> calls;
    } splits[] = {
        {"single", {1}},
        {"odd", {17, 1, 250, 3}},
        {"max1024", {1024}},
        {"random", RandomCounts(400, 1100, 77)},
        {"long", {5000, 2049, 1025}},
    };
    const struct {
        int bits;
        std::uint32_t rate;
    } formats[] = {{16, 44100}, {24, 48000}, {32, 48000}};
    std::vector<Scenario> all;
    for (const auto& f : formats)
        for (const Layout& l : layouts)
            for (bool inPlace : {false, true})
                for (const auto& split : splits)
                    all.push_back({f.bits, f.rate, l, inPlace, split.name, split.calls});
    all.push_back({32, 8000, layouts[2], false, "rate8000", {333}});
    all.push_back({16, 0, layouts[0], true, "rate0", {64}});
    all.push_back({32, 48000, layouts[2], false, "hostile", RandomCounts(300, 1500, 88), true});
    all.push_back({32, 44100, layouts[1], true, "hostile", {1, 2047}, true});
    std::vector<Scenario> everySet;
    for (InstructionSet isa : RunnableInstructionSets())
        for (Scenario s : all) {
            s.isa = isa;
            everySet.push_back(s);
        }
    return everySet;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Process, MatchesReference, ::testing::ValuesIn(Scenarios()), Name);
