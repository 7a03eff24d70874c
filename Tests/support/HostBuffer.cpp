/*
 * Holds test audio as raw little-endian bytes, either interleaved in one vector or planar in two.
 * Sample turns a frame and channel into a byte address, and the integer and float accessors, both
 * fills and At go through it. Four-byte samples are filled as floats, narrower ones as integers
 * from RoundToSample.
 */
#include "support/HostBuffer.h"

#include <cmath>
#include <cstring>

HostBuffer::HostBuffer(int bytes, int channels, bool isInterleaved, std::size_t frameCount, std::uint8_t fill)
    : sampleBytes(bytes), channelCount(channels), interleaved(isInterleaved), frames(frameCount)
{
    const std::size_t size = frames * static_cast<std::size_t>(sampleBytes);
    if (interleaved) {
        data_[0].assign(size * static_cast<std::size_t>(channelCount), fill);
    } else {
        data_[0].assign(size, fill);
        data_[1].assign(size, fill);
    }
}

// window_ is left out on purpose: it may hold pointers into the other object's vectors, and At
// refills it before each planar use.
HostBuffer::HostBuffer(const HostBuffer& other)
    : sampleBytes(other.sampleBytes), channelCount(other.channelCount), interleaved(other.interleaved),
      frames(other.frames), data_{other.data_[0], other.data_[1]}
{
}

HostBuffer& HostBuffer::operator=(const HostBuffer& other)
{
    sampleBytes = other.sampleBytes;
    channelCount = other.channelCount;
    interleaved = other.interleaved;
    frames = other.frames;
    data_[0] = other.data_[0];
    data_[1] = other.data_[1];
    return *this;
}

std::int32_t RoundToSample(float x, int sampleBytes)
{
    const double most = sampleBytes == 2 ? 32767.0 : 8388607.0;
    double v = std::nearbyint(static_cast<double>(x) * most);
    // Written as a negated comparison so that NaN lands here too and becomes the minimum. Full
    // scale is symmetric: at 2 bytes 1.0 gives 32767 and -1.0 gives -32767, so -32768 comes only
    // from lower input or NaN.
    if (!(v >= -most - 1.0)) v = -most - 1.0;
    if (v > most) v = most;
    return static_cast<std::int32_t>(v);
}

std::uint8_t* HostBuffer::Sample(std::size_t frame, int channel)
{
    return const_cast<std::uint8_t*>(static_cast<const HostBuffer*>(this)->Sample(frame, channel));
}

const std::uint8_t* HostBuffer::Sample(std::size_t frame, int channel) const
{
    const auto size = static_cast<std::size_t>(sampleBytes);
    // With 3-byte stereo, frame 10 of channel 1 starts at byte (10 * 2 + 1) * 3 = 63; planar, it
    // is byte 30 of the second vector.
    if (interleaved) return data_[0].data() + (frame * static_cast<std::size_t>(channelCount) + channel) * size;
    return data_[channel].data() + frame * size;
}

void* HostBuffer::At(std::size_t frame)
{
    if (interleaved) return Sample(frame, 0);
    // The planar result is this object's own pointer pair, so the next call overwrites it.
    window_[0] = Sample(frame, 0);
    window_[1] = Sample(frame, 1);
    return window_;
}

void HostBuffer::SetInteger(std::size_t frame, int channel, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    std::uint8_t* p = Sample(frame, channel);
    for (int b = 0; b < sampleBytes; ++b)
        p[b] = static_cast<std::uint8_t>((bits >> (8 * b)) & 0xFFu);
}

std::int32_t HostBuffer::Integer(std::size_t frame, int channel) const
{
    const std::uint8_t* p = Sample(frame, channel);
    std::uint32_t bits = 0;
    for (int b = 0; b < sampleBytes; ++b)
        bits |= std::uint32_t{p[b]} << (8 * b);
    const std::uint32_t sign = 1u << (8 * sampleBytes - 1);
    // Flipping the sign bit and subtracting it extends the sign: 3 bytes of 0xFF give 0x7FFFFF -
    // 0x800000 = -1.
    return static_cast<std::int32_t>(bits ^ sign) - static_cast<std::int32_t>(sign);
}

void HostBuffer::SetFloat(std::size_t frame, int channel, float value)
{
    // Copies four bytes whatever sampleBytes says, so it suits only 4-byte samples.
    std::memcpy(Sample(frame, channel), &value, sizeof(value));
}

float HostBuffer::Float(std::size_t frame, int channel) const
{
    float value;
    std::memcpy(&value, Sample(frame, channel), sizeof(value));
    return value;
}

// Both vectors need at least `frames` values; only channels 0 and 1 are written.
void HostBuffer::Fill(const std::vector<float>& left, const std::vector<float>& right)
{
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float x = (c == 0 ? left : right)[i];
            if (sampleBytes == 4) {
                SetFloat(i, c, x);
            } else {
                SetInteger(i, c, RoundToSample(x, sampleBytes));
            }
        }
    }
}

void HostBuffer::FillStereo(const float* stereo)
{
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float x = stereo[2 * i + static_cast<std::size_t>(c)];
            if (sampleBytes == 4) {
                SetFloat(i, c, x);
            } else {
                SetInteger(i, c, RoundToSample(x, sampleBytes));
            }
        }
    }
}

std::vector<std::uint8_t> HostBuffer::Bytes() const
{
    std::vector<std::uint8_t> all = data_[0];
    // The second vector is empty when interleaved, so this adds only a planar buffer's right
    // channel.
    all.insert(all.end(), data_[1].begin(), data_[1].end());
    return all;
}
