// The job's PCM kernels (job/Pcm.h), each variant by name against the codec's own functions bit for bit: every
// pattern of a 24-bit sample's top and bottom bytes under several middle bytes, every 16-bit value, samples whose
// low byte Encode drops, odd counts and unaligned starts; the clip and clamp counts at their bounds.
#include "Levels.h"
#include "job/Pcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using orvo::frontend::Int16Codec;
using orvo::frontend::Int24MsbCodec;
using orvo::job::PcmKernels;
using orvo::job::PcmKernelsFor;
using orvo::job::PcmSet;

struct Variant {
    std::string name;
    PcmSet set;
};

std::vector<Variant> Variants()
{
    std::vector<Variant> variants = {{"plain", PcmSet::Plain}};
#if ORVO_PCM_SSE2
    variants.push_back({"sse2", PcmSet::Sse2});
#endif
    return variants;
}

template <class Codec> std::vector<std::uint8_t> Encoded(const std::vector<typename Codec::Sample>& samples)
{
    std::vector<std::uint8_t> bytes(samples.size() * Codec::BYTES);
    for (std::size_t i = 0; i < samples.size(); ++i)
        Codec::Encode(bytes.data() + i * Codec::BYTES, samples[i]);
    return bytes;
}

// Every top and bottom byte under a few middle bytes, both signs' extremes among them.
std::vector<std::int32_t> Samples24()
{
    std::vector<std::int32_t> samples;
    for (const std::uint32_t middle : {0x00u, 0x01u, 0x7fu, 0x80u, 0xffu, 0x5au})
        for (std::uint32_t top = 0; top < 256; ++top)
            for (std::uint32_t bottom = 0; bottom < 256; ++bottom)
                samples.push_back(static_cast<std::int32_t>((top << 24) | (middle << 16) | (bottom << 8)));
    return samples;
}

std::vector<std::int16_t> Samples16()
{
    std::vector<std::int16_t> samples;
    for (int value = -32768; value < 32768; ++value)
        samples.push_back(static_cast<std::int16_t>(value));
    // Shuffled, so that a group of four mixes signs and magnitudes.
    std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
    return samples;
}

// An empty vector's data() may be null, which memcmp must not be given.
template <class T> bool SameBits(const T* a, const T* b, std::size_t count)
{
    return count == 0 || std::memcmp(a, b, count * sizeof(T)) == 0;
}

float Level(float x)
{
    return std::fabs(x);
}

// Each kernel of the variant over samples[start, start + count), the output buffers starting as unaligned as the
// input, against the codec one sample at a time.
template <class Codec>
void CheckRange(const PcmKernels<Codec>& k, const std::vector<typename Codec::Sample>& samples,
                const std::vector<std::uint8_t>& bytes, std::size_t start, std::size_t count, const std::string& what)
{
    using Sample = typename Codec::Sample;
    SCOPED_TRACE(what + ", start " + std::to_string(start) + ", count " + std::to_string(count));
    const std::uint8_t* in = bytes.data() + start * Codec::BYTES;
    const auto n = static_cast<std::int64_t>(count);
    std::vector<float> wantFloats(count);
    std::vector<float> wantLevels(count);
    float wantPeak = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        wantFloats[i] = Codec::ToFloat(Codec::Decode(in + i * Codec::BYTES));
        wantLevels[i] = Level(wantFloats[i]);
        wantPeak = std::max(wantPeak, wantLevels[i]);
    }
    // One spare element before and after each output: a kernel writes neither.
    const float guard = -1.0f;
    std::vector<float> floats(count + 2, guard);
    std::vector<float> levels(count + 2, guard);
    float peak = k.decodeLevels(in, n, floats.data() + 1, levels.data() + 1, 0.0f);
    EXPECT_TRUE(SameBits(floats.data() + 1, wantFloats.data(), count)) << "decodeLevels floats";
    EXPECT_TRUE(SameBits(levels.data() + 1, wantLevels.data(), count)) << "decodeLevels levels";
    EXPECT_EQ(floats.front(), guard);
    EXPECT_EQ(floats.back(), guard);
    EXPECT_EQ(levels.back(), guard);
    EXPECT_EQ(peak, wantPeak);
    // Without floats, and a peak passed in that nothing exceeds.
    std::fill(levels.begin(), levels.end(), guard);
    EXPECT_EQ(k.decodeLevels(in, n, nullptr, levels.data() + 1, 2.0f), 2.0f);
    EXPECT_TRUE(SameBits(levels.data() + 1, wantLevels.data(), count)) << "decodeLevels without floats";

    // Frames: packed, and spread over the meter's four lanes with the other two left as they were.
    const std::size_t frames = count / 2;
    std::fill(floats.begin(), floats.end(), guard);
    k.decodeFloats(in, n / 2, floats.data() + 1, 2);
    EXPECT_TRUE(SameBits(floats.data() + 1, wantFloats.data(), 2 * frames)) << "decodeFloats";
    EXPECT_EQ(floats[2 * frames + 1], guard);
    std::vector<float> lanes(4 * frames + 2, guard);
    k.decodeFloats(in, n / 2, lanes.data() + 1, 4);
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_TRUE(SameBits(lanes.data() + 1 + 4 * i, wantFloats.data() + 2 * i, 2)) << "decodeFloats frame " << i;
        ASSERT_EQ(lanes[4 * i + 3], guard);
        ASSERT_EQ(lanes[4 * i + 4], guard);
    }
    EXPECT_EQ(lanes.front(), guard);
    EXPECT_EQ(lanes.back(), guard);

    std::vector<Sample> decoded(count + 2, Sample{0x55});
    std::fill(levels.begin(), levels.end(), guard);
    peak = k.decodeSamples(in, n, decoded.data() + 1, levels.data() + 1, 0.0f);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(decoded[i + 1], Codec::Decode(in + i * Codec::BYTES)) << "decodeSamples at " << i;
    EXPECT_EQ(decoded.back(), Sample{0x55});
    EXPECT_TRUE(SameBits(levels.data() + 1, wantLevels.data(), count)) << "decodeSamples levels";
    EXPECT_EQ(peak, wantPeak);

    // Encoding takes the samples as given, low byte and all, for the levels.
    std::vector<std::uint8_t> out((count + 2) * Codec::BYTES, 0xa5);
    std::vector<std::uint8_t> wantOut(out);
    std::fill(levels.begin(), levels.end(), guard);
    for (std::size_t i = 0; i < count; ++i) {
        Codec::Encode(wantOut.data() + (i + 1) * Codec::BYTES, samples[start + i]);
        wantLevels[i] = Level(Codec::ToFloat(samples[start + i]));
    }
    wantPeak = 0.0f;
    for (const float level : wantLevels)
        wantPeak = std::max(wantPeak, level);
    peak = k.encodeSamples(samples.data() + start, n, out.data() + Codec::BYTES, levels.data() + 1, 0.0f);
    EXPECT_EQ(out, wantOut) << "encodeSamples bytes";
    EXPECT_TRUE(SameBits(levels.data() + 1, wantLevels.data(), count)) << "encodeSamples levels";
    EXPECT_EQ(peak, wantPeak);
}

template <class Codec> void CheckEveryVariant(const std::vector<typename Codec::Sample>& samples)
{
    const auto bytes = Encoded<Codec>(samples);
    for (const Variant& v : Variants()) {
        const PcmKernels<Codec> k = PcmKernelsFor<Codec>(v.set);
        CheckRange(k, samples, bytes, 0, samples.size(), v.name);
        // Every count up to a few groups, from every start within a group, and a group's worth off the end.
        for (std::size_t start = 0; start < 8; ++start)
            for (std::size_t count = 0; count <= 21; ++count)
                CheckRange(k, samples, bytes, start, count, v.name);
        CheckRange(k, samples, bytes, 3, samples.size() - 3, v.name);
        CheckRange(k, samples, bytes, samples.size() - 7, 7, v.name);
    }
}

TEST(PcmKernels, Int24EveryTopAndBottomByte)
{
    CheckEveryVariant<Int24MsbCodec>(Samples24());
}

TEST(PcmKernels, Int24SamplesWithLowBitsAndExtremes)
{
    // libsndfile leaves the low byte zero, but Encode must drop whatever it holds and the level keep it.
    std::vector<std::int32_t> samples = {INT32_MIN, INT32_MAX, -1, 1, 0, 255, -256, -255, 0x7fffff00, -0x7fffff00};
    std::mt19937 random(3);
    while (samples.size() < 4099)
        samples.push_back(static_cast<std::int32_t>(random()));
    CheckEveryVariant<Int24MsbCodec>(samples);
}

TEST(PcmKernels, Int16EveryValue)
{
    CheckEveryVariant<Int16Codec>(Samples16());
}

// The counters' bounds: for each output width, the samples on either side of full scale.
TEST(PcmCounters, ClipCountsTheValuesAtFullScaleOfTheOutput)
{
    for (const int bits : {0, 8, 16, 24, 32}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        std::vector<int> ints;
        std::int64_t wantInts = 0;
        for (std::int64_t v = INT32_MIN; v <= INT32_MAX;
             v += (v < INT32_MIN + 70000 || v > INT32_MAX - 70000) ? 1 : 9973) {
            ints.push_back(static_cast<int>(v));
            const int shift = bits > 0 && bits < 32 ? 32 - bits : 0;
            const std::int64_t value = static_cast<int>(v) >> shift;
            wantInts += value >= (INT32_MAX >> shift) || value <= (INT32_MIN >> shift);
        }
        orvo::ClipCounter ints32(bits);
        ints32.Add(ints.data(), static_cast<std::int64_t>(ints.size()));
        EXPECT_EQ(ints32.Count(), wantInts);
        EXPECT_GT(wantInts, 0);

        std::vector<short> shorts;
        std::int64_t wantShorts = 0;
        for (int v = -32768; v < 32768; ++v) {
            shorts.push_back(static_cast<short>(v));
            const int shift = bits > 0 && bits < 16 ? 16 - bits : 0;
            wantShorts += (v >> shift) >= (32767 >> shift) || (v >> shift) <= (-32768 >> shift);
        }
        orvo::ClipCounter shorts16(bits);
        shorts16.Add(shorts.data(), static_cast<std::int64_t>(shorts.size()));
        EXPECT_EQ(shorts16.Count(), wantShorts);
    }
}

TEST(PcmCounters, ClampCountsTheLibrarysClampOnly)
{
    std::vector<std::int32_t> ints;
    for (const std::int32_t c : {Int24MsbCodec::CLAMP, -Int24MsbCodec::CLAMP})
        for (const std::int32_t d : {-256, -1, 0, 1, 256})
            ints.push_back(c + d);
    // More than a run of the counter's lanes, so that their sums carry into the count.
    ints.resize(100003, Int24MsbCodec::CLAMP);
    orvo::ClampCounter clamps;
    clamps.Add<Int24MsbCodec>(ints.data(), static_cast<std::int64_t>(ints.size()));
    EXPECT_EQ(clamps.Count(), 2 + (100003 - 10));

    std::vector<std::int16_t> shorts(70001, Int16Codec::CLAMP);
    shorts[5] = static_cast<std::int16_t>(Int16Codec::CLAMP - 1);
    shorts[6] = static_cast<std::int16_t>(-Int16Codec::CLAMP);
    shorts[7] = static_cast<std::int16_t>(-Int16Codec::CLAMP - 1);
    orvo::ClampCounter clamps16;
    clamps16.Add<Int16Codec>(shorts.data(), static_cast<std::int64_t>(shorts.size()));
    EXPECT_EQ(clamps16.Count(), 70001 - 2);
}

} // namespace
