// Audio buffers as a host hands them to Process: 16-bit, packed 24-bit or float samples, interleaved (with any
// channel count) or planar, with helpers to fill them from float signals and to address a call's first frame.
// Every test, fuzzer and benchmark that hands the library host audio builds it here.
#ifndef ORVO_TEST_HOST_BUFFER_H
#define ORVO_TEST_HOST_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A float signal value as a host's integer sample of sampleBytes 2 or 3: scaled by 32767 or 8388607, rounded to
// nearest (ties to even) and clamped to the format's range. NaN gives the most negative sample.
std::int32_t RoundToSample(float x, int sampleBytes);

class HostBuffer {
  public:
    // sampleBytes 2, 3 or 4; every byte starts as fill.
    HostBuffer(int sampleBytes, int channelCount, bool interleaved, std::size_t frames, std::uint8_t fill = 0xA5);
    HostBuffer(const HostBuffer& other);
    HostBuffer& operator=(const HostBuffer& other);

    // The buffer argument of a Process call that starts at the given frame (an address, or an array of two).
    void* At(std::size_t frame);
    std::uint8_t* Sample(std::size_t frame, int channel);
    const std::uint8_t* Sample(std::size_t frame, int channel) const;

    // Stores the signals in the buffer's format: floats as they are; integers scaled by 32767 or 8388607,
    // rounded and clamped to the format's range.
    void Fill(const std::vector<float>& left, const std::vector<float>& right);
    // The same from interleaved stereo pairs (left, right, left, ...), one pair per frame.
    void FillStereo(const float* stereo);
    void SetInteger(std::size_t frame, int channel, std::int32_t value);
    std::int32_t Integer(std::size_t frame, int channel) const;
    void SetFloat(std::size_t frame, int channel, float value);
    float Float(std::size_t frame, int channel) const;

    // Every byte the buffer owns, interleaved data or left buffer then right buffer.
    std::vector<std::uint8_t> Bytes() const;
    // The raw bytes of one buffer (0: the interleaved buffer or the left one, 1: the right one), for tests that
    // write any bit pattern.
    std::uint8_t* Data(int buffer) { return data_[buffer].data(); }
    const std::uint8_t* Data(int buffer) const { return data_[buffer].data(); }
    std::size_t Size(int buffer) const { return data_[buffer].size(); }
    bool operator==(const HostBuffer& other) const { return data_[0] == other.data_[0] && data_[1] == other.data_[1]; }

    int sampleBytes;
    int channelCount;
    bool interleaved;
    std::size_t frames;

  private:
    std::vector<std::uint8_t> data_[2]; // interleaved: data_[0] only
    void* window_[2] = {nullptr, nullptr};
};

#endif
