// Every SIMD variant of the transport, called by name, against its plain counterpart on the same bytes: every
// integer bit pattern, every float class (NaN encodings, infinities, subnormals), pieces of every length up to
// a few blocks and of the full scratch size, each piece alone in a buffer of exactly its size (so a read past
// the piece shows under AddressSanitizer). Variants this machine cannot run are skipped; each is checked on
// every machine that can.
#include "transport/Variants.h"
#include "effect/LimiterEffect.h"
#include "support/Signals.h"
#include "transport/InstructionSetCases.h"
#include "transport/SampleFormats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ReaderCase {
    const char* name;
    InstructionSet isa;
    ReadPieceFn variant;
    ReadPieceFn plain;
    std::size_t bytes;
    bool interleaved;
};

// Empty on processors without SIMD variants (the plain readers are what the reference comparisons check there).
const std::vector<ReaderCase> READERS = {
#if ORVO_HAVE_SSE2
    {"ReadLimited16Interleaved_sse2", ISA_SSE2, ReadLimited16Interleaved_sse2, plain::ReadPiece<Pcm16Format, true, 4>,
     2, true},
    {"ReadLimited16Planar_sse2", ISA_SSE2, ReadLimited16Planar_sse2, plain::ReadPiece<Pcm16Format, true, 2>, 2, false},
    {"ReadLimited24Interleaved_sse2", ISA_SSE2, ReadLimited24Interleaved_sse2, plain::ReadPiece<Pcm24Format, true, 6>,
     3, true},
    {"ReadLimited24Planar_sse2", ISA_SSE2, ReadLimited24Planar_sse2, plain::ReadPiece<Pcm24Format, true, 3>, 3, false},
    {"ReadLimitedFloatInterleaved_sse2", ISA_SSE2, ReadLimitedFloatInterleaved_sse2,
     plain::ReadPiece<Float32Format, true, 8>, 4, true},
    {"ReadLimitedFloatPlanar_sse2", ISA_SSE2, ReadLimitedFloatPlanar_sse2, plain::ReadPiece<Float32Format, true, 4>, 4,
     false},
#endif
#if ORVO_HAVE_SSSE3
    {"ReadLimited24Interleaved_ssse3", ISA_SSSE3, ReadLimited24Interleaved_ssse3,
     plain::ReadPiece<Pcm24Format, true, 6>, 3, true},
    {"ReadLimited24Planar_ssse3", ISA_SSSE3, ReadLimited24Planar_ssse3, plain::ReadPiece<Pcm24Format, true, 3>, 3,
     false},
#endif
#if ORVO_HAVE_NEON
    {"ReadLimited16Interleaved_neon", ISA_NEON, ReadLimited16Interleaved_neon, plain::ReadPiece<Pcm16Format, true, 4>,
     2, true},
    {"ReadLimited16Planar_neon", ISA_NEON, ReadLimited16Planar_neon, plain::ReadPiece<Pcm16Format, true, 2>, 2, false},
    {"ReadLimited24Interleaved_neon", ISA_NEON, ReadLimited24Interleaved_neon, plain::ReadPiece<Pcm24Format, true, 6>,
     3, true},
    {"ReadLimited24Planar_neon", ISA_NEON, ReadLimited24Planar_neon, plain::ReadPiece<Pcm24Format, true, 3>, 3, false},
    {"ReadLimitedFloatInterleaved_neon", ISA_NEON, ReadLimitedFloatInterleaved_neon,
     plain::ReadPiece<Float32Format, true, 8>, 4, true},
    {"ReadLimitedFloatPlanar_neon", ISA_NEON, ReadLimitedFloatPlanar_neon, plain::ReadPiece<Float32Format, true, 4>, 4,
     false},
#endif
};

// Random bytes, with float samples made to cover every class now and then.
std::vector<std::uint8_t> RandomSamples(std::size_t samples, std::size_t bytes, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(samples * bytes);
    std::uint32_t state = seed;
    for (std::uint8_t& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    if (bytes == 4) {
        const std::uint32_t specials[] = {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0xFFBFFFFFu, 0x7F800000u,
                                          0xFF800000u, 0x00000001u, 0x807FFFFFu, 0x80000000u, 0x3F800000u};
        for (std::size_t i = 0; i < samples; i += 3)
            std::memcpy(&out[i * 4], &specials[(i / 3) % std::size(specials)], 4);
    }
    return out;
}

std::vector<std::uint32_t> BitPatterns(const std::vector<float>& v)
{
    std::vector<std::uint32_t> out(v.size());
    std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
    return out;
}

} // namespace

TEST(TransportVariants, ReadersMatchThePlainReaderBitForBit)
{
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t n = 1; n <= 40; ++n)
        lengths.push_back(n);
    for (std::uint32_t n : {63u, 64u, 65u, 1023u, 1024u})
        lengths.push_back(n);
    for (const ReaderCase& reader : READERS) {
        if (!CanRun(reader.isa)) continue;
        SCOPED_TRACE(reader.name);
        for (std::uint32_t n : lengths) {
            SCOPED_TRACE(n);
            const std::size_t perBuffer = reader.interleaved ? 2 * n : n;
            const std::vector<std::uint8_t> left = RandomSamples(perBuffer, reader.bytes, n * 7919u + 1);
            const std::vector<std::uint8_t> right = RandomSamples(perBuffer, reader.bytes, n * 104729u + 2);
            StereoCursors at{};
            at.inLeft = left.data();
            at.inRight = reader.interleaved ? left.data() + reader.bytes : right.data();
            at.stride = reader.interleaved ? 2 * reader.bytes : reader.bytes;
            std::vector<float> got[2] = {std::vector<float>(n), std::vector<float>(n)};
            std::vector<float> want[2] = {std::vector<float>(n), std::vector<float>(n)};
            float* gotPair[2] = {got[0].data(), got[1].data()};
            float* wantPair[2] = {want[0].data(), want[1].data()};
            reader.variant(&at, n, gotPair);
            reader.plain(&at, n, wantPair);
            EXPECT_EQ(BitPatterns(got[0]), BitPatterns(want[0]));
            EXPECT_EQ(BitPatterns(got[1]), BitPatterns(want[1]));
        }
    }
}

#if ORVO_HAVE_NEON
// The NEON output passes against the plain limited write: engine values across and beyond the clamp, infinities
// and NaN (floats), both a full and a faded integer full scale, each output buffer exactly the piece's size.
TEST(TransportVariants, WritersMatchThePlainWriterByteForByte)
{
    const struct {
        const char* name;
        WritePieceFn variant;
        WritePieceFn plain;
        std::size_t bytes;
        bool interleaved;
        std::uint32_t fullScale;
    } writers[] = {
        {"WriteLimited16Interleaved_neon", WriteLimited16Interleaved_neon, plain::WritePiece<Pcm16Format, true, 4>, 2,
         true, 32767u},
        {"WriteLimited16Planar_neon", WriteLimited16Planar_neon, plain::WritePiece<Pcm16Format, true, 2>, 2, false,
         32767u},
        {"WriteLimited24Interleaved_neon", WriteLimited24Interleaved_neon, plain::WritePiece<Pcm24Format, true, 6>, 3,
         true, 2147483648u},
        {"WriteLimited24Planar_neon", WriteLimited24Planar_neon, plain::WritePiece<Pcm24Format, true, 3>, 3, false,
         2147483648u},
        {"WriteLimitedFloatInterleaved_neon", WriteLimitedFloatInterleaved_neon,
         plain::WritePiece<Float32Format, true, 8>, 4, true, 1u},
        {"WriteLimitedFloatPlanar_neon", WriteLimitedFloatPlanar_neon, plain::WritePiece<Float32Format, true, 4>, 4,
         false, 1u},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        for (std::uint32_t n : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 63u, 1024u}) {
            SCOPED_TRACE(n);
            std::vector<float> from[2] = {Noise(n, 2.0f, n + 21), Noise(n, 1.2f, n + 22)};
            for (std::uint32_t i = 0; i < n; i += 5) {
                const float specials[] = {0.99f, -0.99f, 0x1.fae148p-1f, 1e-7f, -1e-7f, -0.0f, INFINITY, -INFINITY};
                from[i % 2][i] = specials[(i / 5) % 8];
            }
            if (writer.bytes == 4 && n > 2) from[1][2] = NAN;
            const float* const source[2] = {from[0].data(), from[1].data()};
            for (std::uint32_t scaled : {writer.fullScale, writer.fullScale / 3}) {
                const std::size_t size = n * writer.bytes * (writer.interleaved ? 2 : 1);
                std::vector<std::uint8_t> got[2] = {std::vector<std::uint8_t>(size, 0x5A),
                                                    std::vector<std::uint8_t>(size, 0x5A)};
                std::vector<std::uint8_t> want[2] = {got[0], got[1]};
                StereoCursors at{};
                at.stride = writer.interleaved ? 2 * writer.bytes : writer.bytes;
                at.outLeft = got[0].data();
                at.outRight = writer.interleaved ? got[0].data() + writer.bytes : got[1].data();
                writer.variant(&at, source, n, 0.7f, scaled);
                at.outLeft = want[0].data();
                at.outRight = writer.interleaved ? want[0].data() + writer.bytes : want[1].data();
                writer.plain(&at, source, n, 0.7f, scaled);
                EXPECT_EQ(got[0], want[0]);
                EXPECT_EQ(got[1], want[1]);
            }
        }
    }
}
#endif

#if ORVO_HAVE_SSE2
// The fused SSE2 runners by name against the plain read-engine-write piece on a twin instance: same output bytes
// (the samples between the left and right ones of a wider frame untouched), same engine state, piece after piece.
TEST(TransportVariants, FusedRunnersMatchThePlainPiece)
{
    const struct {
        const char* name;
        RunPieceFn run;
        std::uint8_t bits;
        std::uint8_t interleaved;
        std::uint8_t channels;
    } runners[] = {
        {"RunLimited16Interleaved_sse2", RunLimited16Interleaved_sse2, 16, 1, 2},
        {"RunLimited16Planar_sse2", RunLimited16Planar_sse2, 16, 0, 2},
        {"RunLimited16Strided_sse2", RunLimited16Strided_sse2, 16, 1, 3},
        {"RunLimited24Interleaved_sse2", RunLimited24Interleaved_sse2, 24, 1, 2},
        {"RunLimited24Planar_sse2", RunLimited24Planar_sse2, 24, 0, 2},
        {"RunLimited24Strided_sse2", RunLimited24Strided_sse2, 24, 1, 4},
        {"RunLimitedFloatInterleaved_sse2", RunLimitedFloatInterleaved_sse2, 32, 1, 2},
        {"RunLimitedFloatPlanar_sse2", RunLimitedFloatPlanar_sse2, 32, 0, 2},
        {"RunLimitedFloatStrided_sse2", RunLimitedFloatStrided_sse2, 32, 1, 3},
    };
    for (const auto& runner : runners) {
        SCOPED_TRACE(runner.name);
        LimiterEffect* fused = InitEffect(runner.bits, 2, 1, 44100);
        LimiterEffect* plainEffect = InitEffect(runner.bits, 2, 1, 44100);
        ASSERT_TRUE(fused != nullptr && plainEffect != nullptr);
        ReinitEffect(fused, runner.bits, runner.channels, runner.interleaved, 44100);
        ReinitEffect(plainEffect, runner.bits, runner.channels, runner.interleaved, 44100);
        SelectTransport(fused, ISA_SSE2);
        SelectTransport(plainEffect, ISA_PLAIN);
        const std::size_t bytes = runner.bits / 8;
        const std::size_t perBuffer = runner.interleaved ? runner.channels : 1;
        for (std::uint32_t n : {1u, 5u, 64u, 1024u, 333u, 1024u, 2u}) {
            SCOPED_TRACE(n);
            const std::vector<std::uint8_t> in[2] = {RandomSamples(n * perBuffer, bytes, n + 11),
                                                     RandomSamples(n * perBuffer, bytes, n + 12)};
            std::vector<std::uint8_t> out[2][2]; // [effect][channel buffer]
            StereoCursors at[2];
            for (int e = 0; e < 2; ++e) {
                out[e][0].assign(n * perBuffer * bytes, 0x5A);
                out[e][1].assign(n * perBuffer * bytes, 0x5A);
                at[e].inLeft = in[0].data();
                at[e].inRight = runner.interleaved ? in[0].data() + bytes : in[1].data();
                at[e].outLeft = out[e][0].data();
                at[e].outRight = runner.interleaved ? out[e][0].data() + bytes : out[e][1].data();
                at[e].stride = runner.interleaved ? runner.channels * bytes : bytes;
            }
            runner.run(&at[0], fused, n);
            RunLimitedPiece(&at[1], plainEffect, n);
            EXPECT_EQ(out[0][0], out[1][0]);
            EXPECT_EQ(out[0][1], out[1][1]);
            for (int c = 0; c < 2; ++c) {
                const ChannelLimiter& a = fused->engine.channelLimiters[c];
                const ChannelLimiter& b = plainEffect->engine.channelLimiters[c];
                EXPECT_EQ(std::memcmp(&a, &b, sizeof(ChannelLimiter)), 0) << "channel " << c;
            }
        }
        Deallocate(fused);
        Deallocate(plainEffect);
    }
}
#endif

// What an instance's table holds, for every format, layout and runnable instruction set: every operation set,
// the format's constants, and the engine variant of the set.
TEST(TransportVariants, EveryTableIsComplete)
{
    const struct {
        std::uint8_t bits;
        std::uint32_t bytes;
        std::uint32_t fullScale;
    } formats[] = {{16, 2, 32767u}, {24, 3, 2147483648u}, {32, 4, 1u}};
    const struct {
        std::uint8_t interleaved;
        std::uint8_t channels;
    } layouts[] = {{1, 2}, {0, 2}, {1, 5}};
    for (InstructionSet isa : RunnableInstructionSets())
        for (const auto& f : formats)
            for (const auto& l : layouts) {
                SCOPED_TRACE(::testing::Message() << InstructionSetName(isa) << " " << int{f.bits} << "-bit "
                                                  << int{l.interleaved} << "/" << int{l.channels});
                LimiterEffect* effect = InitEffect(f.bits, 2, 1, 48000);
                ASSERT_NE(effect, nullptr);
                ReinitEffect(effect, f.bits, l.channels, l.interleaved, 48000);
                SelectTransport(effect, isa);
                const TransportTable& t = effect->transport;
                EXPECT_EQ(t.sampleBytes, f.bytes);
                EXPECT_EQ(t.fullScale, f.fullScale);
                EXPECT_TRUE(t.readLimited && t.readBypassed && t.writeLimited && t.writeBypassed && t.writeFading &&
                            t.copyBypassed && t.runLimited && t.engine);
                StereoBlockFn expectedEngine = ProcessStereoBlock_c;
#if ORVO_HAVE_SSE2
                if (isa == ISA_SSE2 || isa == ISA_SSSE3) expectedEngine = ProcessStereoBlock_sse2;
#endif
#if ORVO_HAVE_NEON
                if (isa == ISA_NEON) expectedEngine = ProcessStereoBlock_neon;
#endif
                EXPECT_EQ(t.engine, expectedEngine);
                Deallocate(effect);
            }
}

// InitEffect takes the best set this processor runs, and ReinitEffect chooses again for the new format.
TEST(TransportVariants, InstancesTakeTheBestSetAndReformattingChoosesAgain)
{
    LimiterEffect* effect = InitEffect(16, 2, 1, 48000);
    ASSERT_NE(effect, nullptr);
    LimiterEffect* expected = InitEffect(32, 2, 0, 48000);
    ASSERT_NE(expected, nullptr);
    SelectTransport(expected, BestInstructionSet());
    ReinitEffect(effect, 32, 2, 0, 48000);
    EXPECT_EQ(std::memcmp(&effect->transport, &expected->transport, sizeof(TransportTable)), 0);
    EXPECT_TRUE(CanRun(BestInstructionSet()));
    EXPECT_TRUE(CanRun(ISA_PLAIN));
    Deallocate(effect);
    Deallocate(expected);
}

// The build must not fuse a multiply and an add (GCC does so by default on AArch64, and -march=native brings
// FMA on x86): (1 + 2^-23) squared, minus (1 + 2^-22), is 0 in rounded float steps but 2^-46 when fused.
TEST(Arithmetic, MultiplyAndAddAreNotFused)
{
    volatile float a = 1.0f + 0x1p-23f; // volatile: the compiler must not fold the test at compile time
    volatile float c = -(1.0f + 0x1p-22f);
    const float x = a;
    const float y = c;
    const float r = x * x + y;
    EXPECT_EQ(r, 0.0f) << "a * b + c was fused into one rounding";
}
