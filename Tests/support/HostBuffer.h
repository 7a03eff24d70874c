// Audio buffers as a host hands them to Process: 16-bit, packed 24-bit or float samples, interleaved (with any
// channel count) or planar, with helpers to fill them from float signals and to address a call's first frame.
#ifndef ORVO_TEST_HOST_BUFFER_H
#define ORVO_TEST_HOST_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

class HostBuffer {
  public:
    // sampleBytes 2, 3 or 4; every byte starts as fill.
    HostBuffer(int sampleBytes, int channelCount, bool interleaved, std::size_t frames, std::uint8_t fill = 0xA5);
    HostBuffer(const HostBuffer& other);
    HostBuffer& operator=(const HostBuffer& other);

    // The buffer argument of a Process call that starts at the given frame (an address, or an array of two).
    void* At(std::size_t frame);
    std::uint8_t* Sample(std::size_t frame, int channel);

    // Stores the signals in the buffer's format: floats as they are; integers scaled by 32767 or 8388607,
    // rounded and clamped to the format's range.
    void Fill(const std::vector<float>& left, const std::vector<float>& right);
    void SetInteger(std::size_t frame, int channel, std::int32_t value);
    std::int32_t Integer(std::size_t frame, int channel);
    void SetFloat(std::size_t frame, int channel, float value);
    float Float(std::size_t frame, int channel);

    // Every byte the buffer owns, interleaved data or left buffer then right buffer.
    std::vector<std::uint8_t> Bytes() const;

    int sampleBytes;
    int channelCount;
    bool interleaved;
    std::size_t frames;

  private:
    std::vector<std::uint8_t> data_[2]; // interleaved: data_[0] only
    void* window_[2] = {nullptr, nullptr};
};

#endif
