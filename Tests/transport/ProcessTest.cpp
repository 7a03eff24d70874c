/*
 * Drives Process with small buffers and checks the exact samples, bytes and result codes that come
 * back. Tests that need a known engine output write it into the delay line and smoothing filter
 * with PresetEngine; tests that expect no effect compare Snapshot copies of the instance taken
 * before and after. Each test makes its own effects, so no state passes between tests. Where a
 * ramp matters, the fade time is set before the fade is requested, since the request uses the time
 * in force.
 */
#include "support/EffectHandle.h"
#include "support/HostBuffer.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// One sample layout under test; bits is also divided by 8 to size the buffers, so it must be 16,
// 24 or 32.
struct Format {
    const char* name;
    std::uint8_t bits;
    bool interleaved;
};

const Format kFormats[] = {
    {"16-bit interleaved", 16, true}, {"16-bit planar", 16, false},    {"24-bit interleaved", 24, true},
    {"24-bit planar", 24, false},     {"float interleaved", 32, true}, {"float planar", 32, false},
};

HostBuffer BufferFor(const Format& f, std::size_t frames, std::uint8_t fill = 0xA5)
{
    return HostBuffer(f.bits / 8, 2, f.interleaved, frames, fill);
}

// Copies the raw bytes of the struct, padding included, so a comparison also notices changes that
// float equality hides, such as 0 becoming -0.
std::vector<unsigned char> Snapshot(const LimiterEffect* effect)
{
    std::vector<unsigned char> bytes(sizeof(LimiterEffect));
    std::memcpy(bytes.data(), effect, sizeof(LimiterEffect));
    return bytes;
}

// A filter state whose applied gain SMOOTHING_B0 * y is exactly 1.0.
float UnityFilterState()
{
    // The rounded reciprocal may give a product one step away from 1, so the loop walks y one
    // float at a time toward the side that corrects it. It gives up after 64 steps, and the check
    // below then fails.
    float y = 1.0f / SMOOTHING_B0;
    for (int k = 0; k < 64 && y * SMOOTHING_B0 != 1.0f; ++k)
        y = std::nextafter(y, y * SMOOTHING_B0 < 1.0f ? kInf : 0.0f);
    EXPECT_EQ(Bits(y * SMOOTHING_B0), Bits(1.0f));
    return y;
}

// Makes the engine's next output exactly the given values: one slot of delay preloaded with them, at an applied
// gain of exactly 1. With delay 0 the engine instead hands the next input back unchanged.
void PresetEngine(LimiterEffect* effect, float left, float right, int delay = 1)
{
    const float unity = UnityFilterState();
    const float values[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        ChannelLimiter& channel = effect->engine.channelLimiters[c];
        // With a delay of 1 the next frame reads slot 0, where the wanted value lies, and the
        // input goes into slot 1. With a delay of 0 both positions are slot 0, so the input
        // replaces the preset value before it is read.
        channel.readPos = 0;
        channel.writePos = delay;
        channel.ring[0] = values[c];
        // Fixes the applied gain for one frame; the filter moves on from there, so later frames no
        // longer have a gain of exactly 1.
        channel.filterState1 = unity;
    }
}

} // namespace

TEST(Process, BypassedAudioComesBackByteForByte)
{
    const std::size_t frames = 3000;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        EffectHandle effect = MakeEffect(f.bits, f.interleaved, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON), RESULT_OK);
        HostBuffer in = BufferFor(f, frames), out = BufferFor(f, frames, 0x00);
        const std::vector<float> noise = Noise(2 * frames, 1.0f, 31);
        for (std::size_t i = 0; i < frames; ++i) {
            for (int c = 0; c < 2; ++c) {
                // Every integer bit pattern is a sample; floats get specials and values far beyond full scale.
                const auto random = static_cast<std::uint32_t>(Bits(noise[2 * i + c]) * 2654435761u);
                if (f.bits != 32) {
                    // Random bits fill the whole sample, so the copy is tried on values across the
                    // integer range and not just on typical audio.
                    in.SetInteger(i, c, static_cast<std::int32_t>(random));
                } else {
                    const float specials[] = {kInf, -kInf, -0.0f, 1e38f, -3.5e20f, 0x1p-149f, 1.0f, -1.0f};
                    // Every seventh frame takes specials, with the channels one entry apart: frame
                    // 7 gets negative infinity on the left and negative zero on the right.
                    in.SetFloat(i, c, i % 7 == 0 ? specials[(i / 7 + c) % 8] : noise[2 * i + c] * 1e6f);
                }
            }
        }
        // The extremes of the integer formats are placed by hand, as random values need not hit
        // them.
        in.SetInteger(0, 0, f.bits == 16 ? -32768 : -8388608);
        in.SetInteger(1, 1, f.bits == 16 ? 32767 : 8388607);
        if (f.bits == 32) in.SetFloat(2, 0, FromBits(0x7FC12345u));
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), frames), RESULT_OK);
        if (f.bits != 32) {
            EXPECT_EQ(out.Bytes(), in.Bytes());
            continue;
        }
        EXPECT_TRUE(std::isnan(out.Float(2, 0)));
        // The NaN sample has been checked on its own, so it is zeroed on both sides and the
        // remaining bytes can be compared in one go.
        in.SetFloat(2, 0, 0.0f);
        out.SetFloat(2, 0, 0.0f);
        EXPECT_EQ(out.Bytes(), in.Bytes());
    }
}

TEST(Process, IntegerSamplesEnterTheEngineAtFullScaleOne)
{
    // At 16 bits the divisor is 32767, so 32767 enters as 1 and -32768 slightly beyond -1. At 24
    // bits it is 8388608, so -8388608 enters as exactly -1 and 8388607 just under 1. Unscaled
    // 24-bit samples travel multiplied by 256, which turns -1 into -256.
    const struct {
        std::uint8_t bits;
        std::int32_t sample;
        float limiting; // what the engine is handed
        float bypassed; // what travels through the scratch buffers unscaled
    } cases[] = {
        {16, 32767, 1.0f, 32767.0f},           {16, -32768, -1.0000305f, -32768.0f},
        {16, 1, 3.0518509e-05f, 1.0f},         {24, 8388607, 0.99999988f, 2147483392.0f},
        {24, -8388608, -1.0f, -2147483648.0f}, {24, -1, -1.1920929e-07f, -256.0f},
    };
    for (const auto& test : cases) {
        for (bool bypassed : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << int{test.bits} << "-bit " << test.sample << (bypassed ? " bypassed" : ""));
            EffectHandle effect = MakeEffect(test.bits, 1, 48000);
            ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, bypassed ? BYPASS_ON : 0), RESULT_OK);
            HostBuffer in(test.bits / 8, 2, true, 1), out(test.bits / 8, 2, true, 1);
            in.SetInteger(0, 0, test.sample);
            in.SetInteger(0, 1, test.sample);
            if (bypassed) {
                // Bypassed at unit gain the samples are copied as bytes; the reader used while a ramp runs is
                // the one that carries the unscaled values.
                StereoCursors at;
                // The reader takes its addresses from these cursors, so the layout has to be
                // resolved before it is called directly.
                ASSERT_EQ(ResolveLayout(in.At(0), out.At(0), effect.get(), test.bits / 8, &at), RESULT_OK);
                effect->transport.readBypassed(&at, 1, effect->scratchIn);
            } else {
                ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 1), RESULT_OK);
            }
            const float expected = bypassed ? test.bypassed : test.limiting;
            // The scratch buffer still holds the converted input after the call, which lets the
            // test see what the engine was handed. Comparing bits demands the exact rounding.
            EXPECT_EQ(Bits(effect->scratchIn[0][0]), Bits(expected));
            EXPECT_EQ(Bits(effect->scratchIn[1][0]), Bits(expected));
        }
    }
}

TEST(Process, LimitedIntegerOutputIsClampedScaledAndTruncated)
{
    // At 16 bits the scaled value is cut toward zero: 0.5 * 32767 is 16383.5 and gives 16383, and
    // -0.5 gives -16383. At 24 bits it is first scaled to 32 bits and then rounded down by 256:
    // -1e-7 becomes -214 and is stored as -1, while 1e-7 becomes 214 and is stored as 0.
    const struct {
        std::uint8_t bits;
        float engineOut;
        std::int32_t stored;
    } cases[] = {
        {16, 0.5f, 16383},
        {16, -0.5f, -16383},
        {16, 0.99f, 32439},
        {16, 1.5f, 32439},
        {16, kInf, 32439},
        {16, -0.99f, -32439},
        {16, -7.0f, -32439},
        {16, 1e-7f, 0},
        {16, -1e-7f, 0},
        {24, 0.5f, 4194304},
        {24, -0.5f, -4194304},
        {24, 0.99f, 8304722},
        {24, FromBits(0x3F7D70A3u), 8304721},
        {24, 2.0f, 8304722},
        {24, -0.99f, -8304722},
        {24, -kInf, -8304722},
        {24, -1e-7f, -1},
        {24, 1e-7f, 0},
        {24, 0.0f, 0},
        {24, -0.0f, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << int{test.bits} << "-bit from " << test.engineOut);
        EffectHandle effect = MakeEffect(test.bits, 0, 48000);
        PresetEngine(effect.get(), test.engineOut, test.engineOut);
        // The input is silent and plays no part in the result, which comes from the preset slot.
        HostBuffer in(test.bits / 8, 2, false, 1, 0), out(test.bits / 8, 2, false, 1);
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 1), RESULT_OK);
        EXPECT_EQ(out.Integer(0, 0), test.stored);
        EXPECT_EQ(out.Integer(0, 1), test.stored);
    }

    // The stored bytes, low byte first.
    const struct {
        float engineOut;
        std::uint8_t bytes[3];
    } packed[] = {{0.5f, {0x00, 0x00, 0x40}},
                  {-0.5f, {0x00, 0x00, 0xC0}},
                  {0.99f, {0x52, 0xB8, 0x7E}},
                  {-0.99f, {0xAE, 0x47, 0x81}},
                  {-1e-7f, {0xFF, 0xFF, 0xFF}}};
    // Negative values are two's complement: -0.99 is stored as -8304722, or 0x8147AE in 24 bits,
    // which lies in memory as AE 47 81.
    for (const auto& test : packed) {
        SCOPED_TRACE(test.engineOut);
        EffectHandle effect = MakeEffect(24, 1, 48000);
        PresetEngine(effect.get(), test.engineOut, 0.0f);
        HostBuffer in(3, 2, true, 1, 0), out(3, 2, true, 1);
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 1), RESULT_OK);
        EXPECT_EQ(std::vector<std::uint8_t>(out.Sample(0, 0), out.Sample(0, 0) + 3),
                  std::vector<std::uint8_t>(test.bytes, test.bytes + 3));
    }
}

TEST(Process, IntegerRoundTripThroughAnIdentityEngine)
{
    // The 16-bit scale is not a power of two, so 5000 comes back from the float steps just under
    // itself and is cut to 4999, while 16384 survives. The 24-bit scale is a power of two and
    // exact up to the clamp: 8304722 returns unchanged and 8304723 is held to 8304722.
    const struct {
        std::uint8_t bits;
        std::int32_t in, out;
    } cases[] = {
        {16, 5000, 4999},
        {16, 16384, 16384},
        {16, -5000, -4999},
        {16, 1, 1},
        {16, 32767, 32439},
        {16, -32768, -32439},
        {24, 1, 1},
        {24, -1, -1},
        {24, 12345, 12345},
        {24, -12345, -12345},
        {24, 4194304, 4194304},
        {24, 8304722, 8304722},
        {24, 8304721, 8304721},
        {24, -8304722, -8304722},
        {24, 8304723, 8304722},
        {24, -8304723, -8304722},
        {24, 8388607, 8304722},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << int{test.bits} << "-bit " << test.in);
        EffectHandle effect = MakeEffect(test.bits, 1, 48000);
        // A delay of 0 makes the engine return its input, so the zeros preset here are overwritten
        // before they are read.
        PresetEngine(effect.get(), 0.0f, 0.0f, 0);
        HostBuffer in(test.bits / 8, 2, true, 1), out(test.bits / 8, 2, true, 1);
        in.SetInteger(0, 0, test.in);
        // The right channel carries the opposite sign, so a swap of the channels would show in the
        // left result.
        in.SetInteger(0, 1, -test.in);
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 1), RESULT_OK);
        EXPECT_EQ(out.Integer(0, 0), test.out);
    }
}

TEST(Process, FloatOutputIsTheEngineOutputUnclamped)
{
    for (float v : {0.5f, 1.75f, -40.0f, kInf, 1e30f, -0.0f}) {
        SCOPED_TRACE(v);
        EffectHandle effect = MakeEffect(32, 0, 48000);
        // The right channel gets the negated value, and the bit comparison below tells -0 from 0,
        // which float equality would not.
        PresetEngine(effect.get(), v, -v);
        HostBuffer in(4, 2, false, 1, 0), out(4, 2, false, 1);
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 1), RESULT_OK);
        EXPECT_EQ(Bits(out.Float(0, 0)), Bits(v));
        EXPECT_EQ(Bits(out.Float(0, 1)), Bits(-v));
    }
}

TEST(Process, NanInputIsSilenceToTheLimiterAndTheChannelRecovers)
{
    const std::size_t frames = 4000;
    std::vector<float> left = Program(frames, 5), right = Program(frames, 6);
    std::vector<float> cleanLeft = left;
    // The step of 409 is odd, so the index alternates between even and odd and the NaN changes
    // sign each time: negative at 300, positive at 709. The clean signal has zeros at the same
    // places.
    for (std::size_t i = 300; i < frames; i += 409) {
        left[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::quiet_NaN();
        cleanLeft[i] = 0.0f;
    }
    for (bool interleaved : {true, false}) {
        SCOPED_TRACE(interleaved);
        EffectHandle withNan = MakeEffect(32, interleaved, 48000), clean = MakeEffect(32, interleaved, 48000);
        HostBuffer a(4, 2, interleaved, frames), b(4, 2, interleaved, frames);
        a.Fill(left, right);
        b.Fill(cleanLeft, right);
        // The NaN signal is split at frame 1000 while the clean one runs in a single call, so
        // equal bytes also show that the split leaves no trace.
        ASSERT_EQ(Process(a.At(0), a.At(0), withNan.get(), 1000), RESULT_OK);
        ASSERT_EQ(Process(a.At(1000), a.At(1000), withNan.get(), 3000), RESULT_OK);
        ASSERT_EQ(Process(b.At(0), b.At(0), clean.get(), 4000), RESULT_OK);
        EXPECT_EQ(a.Bytes(), b.Bytes());
        // Equal bytes alone would not rule out the same NaN in both outputs, so the left channel
        // is searched for one.
        for (std::size_t i = 0; i < frames; ++i)
            ASSERT_FALSE(std::isnan(a.Float(i, 0))) << i;
    }
}

TEST(Process, CountsOfZeroModulo65536DoNothing)
{
    EffectHandle effect = MakeEffect(16, 1, 48000);
    // A running fade makes the instance sensitive: a single processed frame would move the fade
    // gain and show in the snapshot.
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
    HostBuffer warm(2, 2, true, 64);
    warm.Fill(Program(64, 1), Program(64, 2));
    // Real audio fills the delay line first, and 64 frames are far too few to finish the default
    // fade, so the snapshot catches the ramp under way.
    ASSERT_EQ(Process(warm.At(0), warm.At(0), effect.get(), 64), RESULT_OK);
    const auto before = Snapshot(effect.get());
    // The low 16 bits of each count are zero, including values with the top bit set.
    for (std::uint32_t count : {0u, 65536u, 0x7FFF0000u, 0xFFFF0000u}) {
        SCOPED_TRACE(count);
        // Nothing is read or written, so not even null buffers are looked at.
        EXPECT_EQ(Process(nullptr, nullptr, effect.get(), count), RESULT_OK);
        HostBuffer in(2, 2, true, 4), out(2, 2, true, 4, 0x11);
        const auto untouched = out.Bytes();
        EXPECT_EQ(Process(in.At(0), out.At(0), effect.get(), count), RESULT_OK);
        EXPECT_EQ(out.Bytes(), untouched);
    }
    EXPECT_EQ(Snapshot(effect.get()), before);
}

TEST(Process, Count65537ProcessesOneFrame)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        EffectHandle a = MakeEffect(f.bits, f.interleaved, 48000), b = MakeEffect(f.bits, f.interleaved, 48000);
        HostBuffer in = BufferFor(f, 300);
        in.Fill(Program(300, 8), Program(300, 9));
        HostBuffer outA = BufferFor(f, 300, 0), outB = outA;
        for (std::size_t i = 0; i < 300; ++i) {
            // The count 65537 leaves one frame modulo 65536, so this call must match the
            // single-frame call below; the buffers hold no more than 300 frames.
            ASSERT_EQ(Process(in.At(i), outA.At(i), a.get(), 65537), RESULT_OK);
            ASSERT_EQ(Process(in.At(i), outB.At(i), b.get(), 1), RESULT_OK);
        }
        EXPECT_EQ(outA.Bytes(), outB.Bytes());
        // Matching output could still hide a difference that shows later, so the engines' raw
        // bytes are compared as well.
        EXPECT_EQ(std::memcmp(&a->engine, &b->engine, sizeof(LimiterEngine)), 0);
    }
}

TEST(Process, WritesOnlyTheLeftAndRightSamplesOfTheCallsFrames)
{
    // Every buffer sits between guard bytes; a 4-channel interleaved frame's third and fourth samples must keep
    // what the output held before the call.
    const std::size_t frames = 1500, guard = 64;
    for (const Format& f : kFormats) {
        for (int channels : {2, 4}) {
            if (!f.interleaved && channels == 4) continue;
            SCOPED_TRACE(::testing::Message() << f.name << ", " << channels << " channels");
            // The span is the size of one buffer's audio in bytes: 1500 frames of four 24-bit
            // channels take 18000, while a planar buffer holds a single channel.
            const std::size_t s = f.bits / 8, span = frames * s * (f.interleaved ? channels : 1);
            EffectHandle effect = MakeEffect(f.bits, f.interleaved, 48000);
            // The effect is created for stereo, and the wider frame is set afterwards by storing a
            // channel count of 4.
            if (channels != 2) ReinitEffect(effect.get(), f.bits, static_cast<std::uint8_t>(channels), 1, 48000);
            const int buffers = f.interleaved ? 1 : 2;
            std::vector<std::vector<std::uint8_t>> in(buffers), out(buffers);
            // Enough noise for two buffers, so that planar left and right, which start b * span
            // apart, differ.
            const std::vector<float> noise = Noise(span * 2, 1.0f, 41);
            for (int b = 0; b < buffers; ++b) {
                in[b].assign(span + 2 * guard, 0x5C);
                out[b].assign(span + 2 * guard, 0xE7);
                for (std::size_t i = 0; i < span; ++i)
                    in[b][guard + i] = static_cast<std::uint8_t>(Bits(noise[b * span + i]) >> 3);
            }
            const auto expectedOut = out;
            // The buffer arguments of a call that starts at the given frame.
            const std::size_t frameBytes = s * (f.interleaved ? channels : 1);
            const void* inArray[2];
            void* outArray[2];
            // Works out the addresses again for each call. Interleaved audio passes the address
            // itself and planar audio passes the array of two addresses, which must outlive the
            // call to Process.
            auto call = [&](std::size_t first, std::size_t count) {
                for (int b = 0; b < buffers; ++b) {
                    inArray[b] = in[b].data() + guard + first * frameBytes;
                    outArray[b] = out[b].data() + guard + first * frameBytes;
                }
                const void* inArg = f.interleaved ? inArray[0] : static_cast<const void*>(inArray);
                void* outArg = f.interleaved ? outArray[0] : static_cast<void*>(outArray);
                return Process(inArg, outArg, effect.get(), static_cast<std::uint32_t>(count));
            };
            ASSERT_EQ(call(0, 700), RESULT_OK);
            // The second call starts inside the buffer, so a write before its first frame or past
            // its last would land on other audio or on the guard.
            ASSERT_EQ(call(700, frames - 700), RESULT_OK);
            for (int b = 0; b < buffers; ++b) {
                for (std::size_t i = 0; i < guard; ++i) {
                    ASSERT_EQ(out[b][i], 0xE7) << "before buffer " << b;
                    ASSERT_EQ(out[b][guard + span + i], 0xE7) << "after buffer " << b;
                    ASSERT_EQ(in[b][i], 0x5C);
                    ASSERT_EQ(in[b][guard + span + i], 0x5C);
                }
            }
            // Bytes 2s to 4s of a frame are its third and fourth samples: at 24 bits, bytes 6 to
            // 11 of 12.
            if (channels == 4) {
                for (std::size_t frame = 0; frame < frames; ++frame)
                    for (std::size_t k = 2 * s; k < 4 * s; ++k)
                        ASSERT_EQ(out[0][guard + frame * 4 * s + k], 0xE7) << "frame " << frame;
            }
            // Shows that audio was written at all; without it, a call that did nothing would pass
            // the checks above.
            EXPECT_NE(out, expectedOut);
        }
    }
}

TEST(Process, BottomOfACrossfadeIsSilence)
{
    for (const Format& f : kFormats) {
        for (bool bypassed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << f.name << (bypassed ? " bypassed" : " limiting"));
            EffectHandle effect = MakeEffect(f.bits, f.interleaved, 48000);
            ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, bypassed ? BYPASS_ON : 0), RESULT_OK);
            // A fade time of 0 makes the ramp infinitely steep: the first frame drops to gain 0
            // and the second is back at 1.
            ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, 0), RESULT_OK);
            // Asks for the state already in force, so the path stays the same and the ramp is what
            // makes the difference.
            ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE | (bypassed ? BYPASS_ON : 0)), RESULT_OK);
            // A non-zero engine output makes sure the silence comes from the fade and not from an
            // empty delay line.
            PresetEngine(effect.get(), 0.5f, -0.5f);
            HostBuffer in = BufferFor(f, 2), out = BufferFor(f, 2);
            in.Fill({0.7f, 0.7f}, {-0.7f, -0.7f});
            ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 2), RESULT_OK);
            for (int c = 0; c < 2; ++c) {
                if (f.bits == 32)
                    EXPECT_EQ(out.Float(0, c), 0.0f);
                else
                    EXPECT_EQ(out.Integer(0, c), 0);
            }
            // The second frame is back at gain 1.
            if (f.bits == 32) {
                // On the limiting path this frame plays the first input sample, delayed by the one
                // preset slot.
                EXPECT_NE(out.Float(1, 0), 0.0f);
            }
        }
    }
}

TEST(Process, RefusesWhatItCannotAddressAndTouchesNothing)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    // With a ramp pending, a refused call that still advanced the fade would change the snapshot.
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE), RESULT_OK);
    HostBuffer in(4, 2, true, 8), out(4, 2, true, 8, 0x22);
    in.Fill(Noise(8, 1.0f, 1), Noise(8, 1.0f, 2));
    const auto untouched = out.Bytes();
    const auto before = Snapshot(effect.get());

    EXPECT_EQ(Process(in.At(0), out.At(0), nullptr, 8), RESULT_NULL_POINTER);
    EXPECT_EQ(Process(nullptr, out.At(0), effect.get(), 8), RESULT_NULL_POINTER);
    EXPECT_EQ(Process(in.At(0), nullptr, effect.get(), 8), RESULT_NULL_POINTER);

    // Interleaved frames of fewer than two channels hold no left/right pair.
    for (std::uint8_t channels : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(int{channels});
        ReinitEffect(effect.get(), 32, channels, 1, 48000);
        // The fade is requested again after each ReinitEffect, so a ramp is pending for these
        // refusals too.
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE), RESULT_OK);
        const auto reinit = Snapshot(effect.get());
        EXPECT_EQ(Process(in.At(0), out.At(0), effect.get(), 8), RESULT_UNSUPPORTED_FORMAT);
        EXPECT_EQ(Snapshot(effect.get()), reinit);
    }
    EXPECT_EQ(out.Bytes(), untouched);
    ReinitEffect(effect.get(), 32, 2, 1, 48000);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE), RESULT_OK);
    // Going back to two channels and repeating the same request must give the very bytes of the
    // first snapshot, so nothing from the refused formats lingers.
    EXPECT_EQ(Snapshot(effect.get()), before);

    // Planar: a null channel pointer on either side.
    EffectHandle planar = MakeEffect(16, 0, 48000);
    HostBuffer pin(2, 2, false, 8), pout(2, 2, false, 8, 0x33);
    const auto planarUntouched = pout.Bytes();
    const auto planarBefore = Snapshot(planar.get());
    // Sides 0 and 1 clear the left and right input pointers, 2 and 3 those of the output: side 3
    // leaves just the right output channel null.
    for (int side = 0; side < 4; ++side) {
        SCOPED_TRACE(side);
        void** inArray = static_cast<void**>(pin.At(0));
        void** outArray = static_cast<void**>(pout.At(0));
        (side < 2 ? inArray : outArray)[side % 2] = nullptr;
        EXPECT_EQ(Process(inArray, outArray, planar.get(), 8), RESULT_NULL_POINTER);
    }
    EXPECT_EQ(pout.Bytes(), planarUntouched);
    EXPECT_EQ(Snapshot(planar.get()), planarBefore);
}

TEST(Process, PlanarIgnoresTheStoredChannelCount)
{
    const std::size_t frames = 2000;
    for (std::uint8_t channels : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{6}}) {
        SCOPED_TRACE(int{channels});
        EffectHandle reformatted = MakeEffect(24, 0, 48000), fresh = MakeEffect(24, 0, 48000);
        // Stores a channel count that would be refused or widen the frame if interleaved; planar
        // audio is always two separate buffers, so the output must equal that of a fresh stereo
        // effect.
        ReinitEffect(reformatted.get(), 24, channels, 0, 48000);
        HostBuffer in(3, 2, false, frames), a(3, 2, false, frames), b(3, 2, false, frames);
        in.Fill(Program(frames, 3), Program(frames, 4));
        ASSERT_EQ(Process(in.At(0), a.At(0), reformatted.get(), frames), RESULT_OK);
        ASSERT_EQ(Process(in.At(0), b.At(0), fresh.get(), frames), RESULT_OK);
        EXPECT_EQ(a.Bytes(), b.Bytes());
    }
}

TEST(Process, StoredWidthPicksThePath)
{
    const struct {
        // The width is divided by 8 without remainder: 17 and 23 give 2 bytes, 25 and 31 give 3,
        // and everything else here falls to the 4-byte float path, from 0 up to 255.
        std::uint8_t stored, acts;
    } cases[] = {{17, 16}, {23, 16}, {25, 24}, {31, 24}, {0, 32}, {8, 32}, {15, 32}, {33, 32}, {64, 32}, {255, 32}};
    const std::size_t frames = 1500;
    for (const auto& test : cases) {
        SCOPED_TRACE(int{test.stored});
        EffectHandle reformatted = MakeEffect(16, 1, 44100), canonical = MakeEffect(test.acts, 1, 44100);
        ReinitEffect(reformatted.get(), test.stored, 2, 1, 44100);
        // Buffers are laid out in the width that acts, not the stored one, as that is how the
        // samples are addressed.
        HostBuffer in(test.acts / 8, 2, true, frames), a(test.acts / 8, 2, true, frames),
            b(test.acts / 8, 2, true, frames);
        in.Fill(Program(frames, 13), Program(frames, 14));
        ASSERT_EQ(Process(in.At(0), a.At(0), reformatted.get(), frames), RESULT_OK);
        ASSERT_EQ(Process(in.At(0), b.At(0), canonical.get(), frames), RESULT_OK);
        EXPECT_EQ(a.Bytes(), b.Bytes());
    }
}

// Processors disagree on a product's NaN bits (x86 and AArch64 differ on infinity times 0, RISC-V makes every NaN
// its canonical one), so the float path writes NaN in one form: a bypassed NaN sample keeps its sign and payload
// and gains the quiet bit; any NaN made by a product (infinity at the bottom of a crossfade, infinity through an
// applied gain of 0) is 0xFFC00000. Checked here on this processor, by the conformance table on the others.
TEST(Process, NanOutputHasTheSameBitsOnEveryProcessor)
{
    const std::uint32_t kQuietMinus = 0xFFC00000u;
    {
        SCOPED_TRACE("bypassed NaN samples");
        EffectHandle effect = MakeEffect(32, 1, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON), RESULT_OK);
        HostBuffer in(4, 2, true, 2), out(4, 2, true, 2);
        in.SetFloat(0, 0, FromBits(0x7F812345u)); // signalling
        in.SetFloat(0, 1, FromBits(0xFFA00001u));
        in.SetFloat(1, 0, FromBits(0x7FC0BEEFu)); // quiet
        in.SetFloat(1, 1, FromBits(0xFFFFFFFFu));
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 2), RESULT_OK);
        // The quiet bit is 0x00400000, so 0x7F812345 becomes 0x7FC12345 and 0xFFA00001 becomes
        // 0xFFE00001. The second frame already has it set and comes back unchanged.
        EXPECT_EQ(Bits(out.Float(0, 0)), 0x7FC12345u);
        EXPECT_EQ(Bits(out.Float(0, 1)), 0xFFE00001u);
        EXPECT_EQ(Bits(out.Float(1, 0)), 0x7FC0BEEFu);
        EXPECT_EQ(Bits(out.Float(1, 1)), 0xFFFFFFFFu);
    }
    for (bool bypassed : {false, true}) {
        SCOPED_TRACE(bypassed ? "infinity at the bottom of a fade, bypassed" : "... limiting");
        EffectHandle effect = MakeEffect(32, 0, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, bypassed ? BYPASS_ON : 0), RESULT_OK);
        PresetEngine(effect.get(), kInf, -kInf, 0); // limiting hands the input straight back
        ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, 0), RESULT_OK);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, (bypassed ? BYPASS_ON : 0) | BYPASS_FADE), RESULT_OK);
        HostBuffer in(4, 2, false, 1), out(4, 2, false, 1);
        in.SetFloat(0, 0, kInf);
        in.SetFloat(0, 1, -kInf);
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 1), RESULT_OK); // the fade's bottom: gain 0
        // Infinity times the fade gain of 0 is NaN; both channels must give the same negative
        // pattern although their infinities differ in sign.
        EXPECT_EQ(Bits(out.Float(0, 0)), kQuietMinus);
        EXPECT_EQ(Bits(out.Float(0, 1)), kQuietMinus);
    }
    {
        SCOPED_TRACE("limiting, infinity through an applied gain of 0");
        EffectHandle effect = MakeEffect(32, 1, 48000);
        PresetEngine(effect.get(), kInf, -kInf);
        // Replaces the unity gain that PresetEngine just set, so the infinity waiting in the delay
        // line is multiplied by 0. It has to come after the preset, which would otherwise write
        // over it.
        for (auto& channel : effect->engine.channelLimiters)
            channel.filterState1 = 0.0f;
        HostBuffer in(4, 2, true, 1, 0), out(4, 2, true, 1);
        ASSERT_EQ(Process(in.At(0), out.At(0), effect.get(), 1), RESULT_OK);
        EXPECT_EQ(Bits(out.Float(0, 0)), kQuietMinus);
        EXPECT_EQ(Bits(out.Float(0, 1)), kQuietMinus);
    }
}
