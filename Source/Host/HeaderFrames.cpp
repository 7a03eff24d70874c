#include "HeaderFrames.h"

#include "Formats.h"
#include "HostCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace orvo {

namespace {

// Bytes per frame of the sample encodings whose data size gives the frame count; 0 for the others.
std::int64_t FrameBytes(const SF_INFO& info)
{
    return static_cast<std::int64_t>(SampleBytes(info.format)) * info.channels;
}

// Sizes streaming writers put in a 32-bit field when they cannot know the length.
bool Placeholder(std::uint64_t size)
{
    return size == 0 || size >= 0xFFFFFF00u || (size >= 0x7FFFFF00u && size <= 0x7FFFFFFFu);
}

struct Bytes {
    const std::vector<unsigned char>& data;
    bool Has(std::size_t at, std::size_t n) const { return at + n <= data.size(); }
    bool Is(std::size_t at, const char* text) const
    {
        const std::size_t n = std::strlen(text);
        return Has(at, n) && std::memcmp(&data[at], text, n) == 0;
    }
    std::uint32_t Le32(std::size_t at) const
    {
        return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<std::uint32_t>(data[at + 3]) << 24);
    }
    std::uint32_t Le24(std::size_t at) const { return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16); }
    std::uint32_t Be32(std::size_t at) const
    {
        return (static_cast<std::uint32_t>(data[at]) << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    }
};

std::int64_t FromDataSize(std::uint64_t size, const SF_INFO& info)
{
    const std::int64_t frameBytes = FrameBytes(info);
    if (frameBytes == 0 || Placeholder(size)) return -1;
    return static_cast<std::int64_t>(size) / frameBytes;
}

// RIFF WAV: the 'data' chunk's size.
std::int64_t WavFrames(const Bytes& b, const SF_INFO& info)
{
    if (!b.Is(0, "RIFF") || !b.Is(8, "WAVE")) return -1;
    for (std::size_t at = 12; b.Has(at, 8);) {
        const std::uint32_t size = b.Le32(at + 4);
        if (b.Is(at, "data")) return FromDataSize(size, info);
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return -1;
}

// Sony Wave64: GUID-named chunks with 64-bit sizes that count their 24-byte header.
std::int64_t W64Frames(const Bytes& b, const SF_INFO& info)
{
    if (!b.Is(0, "riff") || !b.Is(24, "wave")) return -1;
    for (std::size_t at = 40; b.Has(at, 24);) {
        const std::uint64_t size = b.Le32(at + 16) | (static_cast<std::uint64_t>(b.Le32(at + 20)) << 32);
        if (b.Is(at, "data")) {
            if (size < 24) return -1;
            const std::int64_t frameBytes = FrameBytes(info);
            return frameBytes == 0 ? -1 : static_cast<std::int64_t>((size - 24) / frameBytes);
        }
        if (size < 24 || size > (1ull << 40)) return -1;
        at += static_cast<std::size_t>((size + 7) & ~7ull);
    }
    return -1;
}

// AIFF and AIFF-C: the 'COMM' chunk's frame count.
std::int64_t AiffFrames(const Bytes& b)
{
    if (!b.Is(0, "FORM") || !(b.Is(8, "AIFF") || b.Is(8, "AIFC"))) return -1;
    for (std::size_t at = 12; b.Has(at, 8);) {
        const std::uint32_t size = b.Be32(at + 4);
        if (b.Is(at, "COMM") && b.Has(at + 8, 6)) return b.Be32(at + 10);
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return -1;
}

// Sun AU: the data size (all ones when unknown).
std::int64_t AuFrames(const Bytes& b, const SF_INFO& info)
{
    if (!b.Has(0, 12)) return -1;
    std::uint32_t size = 0;
    if (b.Is(0, ".snd"))
        size = b.Be32(8);
    else if (b.Is(0, "dns."))
        size = b.Le32(8);
    else
        return -1;
    return size == 0xFFFFFFFFu ? -1 : FromDataSize(size, info);
}

// NIST SPHERE: "sample_count -i N" in the text header.
std::int64_t NistFrames(const Bytes& b)
{
    if (!b.Is(0, "NIST_1A")) return -1;
    const std::string text(b.data.begin(),
                           b.data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.data.size(), 1024)));
    const auto at = text.find("sample_count -i ");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + 16, nullptr, 10);
}

// Audio Visual Research: a frame count after the name, flags and rate.
std::int64_t AvrFrames(const Bytes& b)
{
    if (!b.Is(0, "2BIT") || !b.Has(26, 4)) return -1;
    return b.Be32(26);
}

// Creative VOC: the sound data blocks' lengths.
std::int64_t VocFrames(const Bytes& b, const SF_INFO& info, std::int64_t fileSize)
{
    if (!b.Is(0, "Creative Voice File\x1a") || !b.Has(20, 2)) return -1;
    const std::int64_t frameBytes = FrameBytes(info);
    if (frameBytes == 0) return -1;
    std::int64_t data = 0;
    std::int64_t at = b.data[20] | (b.data[21] << 8);
    while (at < fileSize) {
        if (!b.Has(static_cast<std::size_t>(at), 4)) return -1; // blocks beyond what was read: not counted
        const int type = b.data[static_cast<std::size_t>(at)];
        if (type == 0) break;
        const std::int64_t length = b.Le24(static_cast<std::size_t>(at) + 1);
        if (type == 1) data += length - 2;
        if (type == 9) data += length - 12;
        if (type == 2) data += length;
        at += 4 + length;
    }
    return data / frameBytes;
}

// The frames the header in bytes announces; nullopt for a container whose header records no count.
std::optional<std::int64_t> FramesIn(const Bytes& bytes, const SF_INFO& info, std::int64_t fileSize)
{
    switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
        return WavFrames(bytes, info);
    case SF_FORMAT_W64:
        return W64Frames(bytes, info);
    case SF_FORMAT_AIFF:
        return AiffFrames(bytes);
    case SF_FORMAT_AU:
        return AuFrames(bytes, info);
    case SF_FORMAT_NIST:
        return NistFrames(bytes);
    case SF_FORMAT_AVR:
        return AvrFrames(bytes);
    case SF_FORMAT_VOC:
        return VocFrames(bytes, info, fileSize);
    default:
        return std::nullopt;
    }
}

} // namespace

std::int64_t HeaderFrames(const std::string& path, int fd, const SF_INFO& info)
{
    // A container whose header records no count is not read at all.
    const std::vector<unsigned char> none;
    if (!FramesIn(Bytes{none}, info, 0)) return -1;
    const bool own = fd < 0;
    if (own) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    // Most headers end within the first page: a count found there is the one the whole 64 KiB would give (each
    // reader only looks further on), so those are read only when it finds none. Each page read costs a fault.
    std::int64_t frames = -1;
    std::vector<unsigned char> data;
    for (const std::size_t size : {std::size_t{1} << 12, std::size_t{1} << 16}) {
        data.resize(size);
        const ssize_t n = known ? pread(fd, data.data(), data.size(), 0) : -1;
        if (n < 0) {
            const int error = errno;
            if (own) close(fd);
            throw HostError(path, std::string("read failed: ") + std::strerror(error));
        }
        data.resize(static_cast<std::size_t>(n));
        if (n > 0) frames = *FramesIn(Bytes{data}, info, st.st_size);
        if (frames >= 0 || static_cast<std::size_t>(n) < size) break;
    }
    if (own) close(fd);
    return frames;
}

std::int64_t PipeHeaderFrames(const SF_INFO& info)
{
    if (!HasSizeFields32(info.format)) return -1;
    const std::int64_t frameBytes = FrameBytes(info);
    if (info.frames <= 0 || info.frames == SF_COUNT_MAX || frameBytes == 0) return -1;
    // A placeholder size divided into frames: the count ends within a frame of the placeholder.
    const auto size = static_cast<std::uint64_t>(info.frames) * static_cast<std::uint64_t>(frameBytes);
    if (Placeholder(size) || Placeholder(size + static_cast<std::uint64_t>(frameBytes) - 1)) return -1;
    return info.frames;
}

} // namespace orvo
