// Test helper for the plugin tests: writes the stereo float WAV files that the real hosts process, and compares
// two float WAV files sample for sample, by bit pattern.
//
//   orvo_wavtool generate OUT RATE FRAMES [SILENCE]
//       a loud stereo programme with quiet passages and a short NaN run, with SILENCE frames of silence before
//       and after it (for players that ramp their volume up when they start)
//   orvo_wavtool compare EXPECTED ACTUAL [DELAY]
//       exit 0 when both hold the same float samples (headers may differ); with DELAY, ACTUAL must be EXPECTED
//       delayed by DELAY frames: DELAY frames of silence, then EXPECTED, cut to EXPECTED's length
//   orvo_wavtool align EXPECTED RECORDING
//       exit 0 when RECORDING holds EXPECTED at some offset, found from the signal (the first frame that is not
//       silence), and nothing but exact silence around it; for recordings whose start nobody controls
//
// Only 32-bit float WAV is read: what the hosts are told to write. Other formats are refused with a message.
#include "support/Signals.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

struct FloatWav {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples; // interleaved
};

std::uint32_t ReadLe(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

void PutLe(std::string* out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool Fail(const std::string& path, const std::string& reason)
{
    std::cerr << "orvo_wavtool: " << path << ": " << reason << "\n";
    return false;
}

// Walks the RIFF chunks, so the extra chunks some writers add (LIST, fact, PEAK) are skipped.
bool ReadFloatWav(const std::string& path, FloatWav* wav)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return Fail(path, "cannot open");
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return Fail(path, "not a RIFF/WAVE file");
    }
    bool haveFormat = false;
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        const std::string id = bytes.substr(pos, 4);
        const std::size_t size = ReadLe(data + pos + 4, 4);
        const std::size_t body = pos + 8;
        if (size > bytes.size() - body) return Fail(path, "chunk '" + id + "' runs past the end of the file");
        if (id == "fmt ") {
            if (size < 16) return Fail(path, "fmt chunk too short");
            std::uint32_t tag = ReadLe(data + body, 2);
            if (tag == 0xfffe && size >= 40) tag = ReadLe(data + body + 24, 2); // WAVE_FORMAT_EXTENSIBLE
            wav->channels = ReadLe(data + body + 2, 2);
            wav->rate = ReadLe(data + body + 4, 4);
            if (tag != 3 || ReadLe(data + body + 14, 2) != 32) return Fail(path, "not 32-bit float samples");
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) return Fail(path, "data chunk before fmt chunk");
            if (wav->channels == 0 || size % (4 * wav->channels) != 0) return Fail(path, "partial frame");
            wav->samples.resize(size / 4);
            std::memcpy(wav->samples.data(), data + body, size);
            return true;
        }
        pos = body + size + (size & 1);
    }
    return Fail(path, "no data chunk");
}

bool WriteFloatWav(const std::string& path, const FloatWav& wav)
{
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(wav.samples.size() * 4);
    std::string out = "RIFF";
    PutLe(&out, 4 + (8 + 18) + (8 + 4) + (8 + dataBytes), 4);
    out += "WAVEfmt ";
    PutLe(&out, 18, 4);
    PutLe(&out, 3, 2); // WAVE_FORMAT_IEEE_FLOAT
    PutLe(&out, wav.channels, 2);
    PutLe(&out, wav.rate, 4);
    PutLe(&out, wav.rate * wav.channels * 4, 4);
    PutLe(&out, wav.channels * 4, 2);
    PutLe(&out, 32, 2);
    PutLe(&out, 0, 2);
    out += "fact";
    PutLe(&out, 4, 4);
    PutLe(&out, static_cast<std::uint32_t>(wav.samples.size() / wav.channels), 4);
    out += "data";
    PutLe(&out, dataBytes, 4);
    const std::size_t header = out.size();
    out.resize(header + dataBytes);
    std::memcpy(&out[header], wav.samples.data(), dataBytes);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) return Fail(path, "write failed");
    return true;
}

// Loud passages that keep the limiter working, a quiet one in which it releases, and a few NaN samples (which
// the limiter treats as silence) on the left only, so a swapped or shared channel shows too.
FloatWav Generate(std::uint32_t rate, std::size_t frames)
{
    const std::vector<float> left = Program(frames, 0x1234u);
    const std::vector<float> right = Program(frames, 0xbeefu);
    FloatWav wav;
    wav.rate = rate;
    wav.channels = 2;
    wav.samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const bool quiet = i >= frames / 2 && i < frames / 2 + frames / 5;
        const float scale = quiet ? 0.05f : 1.0f;
        wav.samples[2 * i] = left[i] * scale;
        wav.samples[2 * i + 1] = right[i] * scale * 0.8f;
    }
    for (std::size_t i = frames / 3; i < frames / 3 + 5 && i < frames; ++i) {
        wav.samples[2 * i] = std::numeric_limits<float>::quiet_NaN();
    }
    return wav;
}

// Shifts the samples by `delay` frames, silence first, keeping the length.
void Delay(FloatWav* wav, std::size_t delay)
{
    const std::size_t shift = std::min(delay * wav->channels, wav->samples.size());
    wav->samples.insert(wav->samples.begin(), shift, 0.0f);
    wav->samples.resize(wav->samples.size() - shift);
}

bool IsSilent(const FloatWav& wav, std::size_t frame)
{
    for (std::uint32_t c = 0; c < wav.channels; ++c) {
        if (Bits(wav.samples[frame * wav.channels + c]) != 0) return false;
    }
    return true;
}

// The first frame that is not exact (positive) silence, or the frame count when there is none.
std::size_t FirstSound(const FloatWav& wav)
{
    const std::size_t frames = wav.samples.size() / wav.channels;
    std::size_t frame = 0;
    while (frame < frames && IsSilent(wav, frame))
        ++frame;
    return frame;
}

int Align(const std::string& expectedPath, const std::string& recordingPath)
{
    FloatWav expected;
    FloatWav recording;
    if (!ReadFloatWav(expectedPath, &expected) || !ReadFloatWav(recordingPath, &recording)) return 2;
    if (expected.channels != recording.channels) {
        std::cerr << "orvo_wavtool: " << recording.channels << " channels recorded, " << expected.channels
                  << " expected\n";
        return 1;
    }
    const auto expectedFrames = static_cast<long long>(expected.samples.size() / expected.channels);
    const auto recordedFrames = static_cast<long long>(recording.samples.size() / recording.channels);
    const auto expectedStart = static_cast<long long>(FirstSound(expected));
    const auto recordedStart = static_cast<long long>(FirstSound(recording));
    if (expectedStart == expectedFrames) {
        std::cerr << "orvo_wavtool: " << expectedPath << ": nothing but silence to look for\n";
        return 2;
    }
    if (recordedStart == recordedFrames) {
        std::cerr << "orvo_wavtool: " << recordingPath << ": the recording is silent\n";
        return 1;
    }
    const long long offset = recordedStart - expectedStart;
    std::size_t differing = 0;
    long long first = -1;
    for (long long r = 0; r < recordedFrames; ++r) {
        const long long e = r - offset;
        bool same = true;
        for (std::uint32_t c = 0; c < expected.channels; ++c) {
            const float want = e >= 0 && e < expectedFrames ? expected.samples[e * expected.channels + c] : 0.0f;
            if (Bits(want) != Bits(recording.samples[r * recording.channels + c])) same = false;
        }
        if (!same && differing++ == 0) first = r;
    }
    // Whatever of the expected sound the recording does not reach is missing.
    for (long long e = 0; e < expectedFrames; ++e) {
        const long long r = e + offset;
        if ((r < 0 || r >= recordedFrames) && !IsSilent(expected, static_cast<std::size_t>(e))) {
            std::cerr << "orvo_wavtool: the recording misses expected frame " << e << " (offset " << offset << ")\n";
            return 1;
        }
    }
    if (differing != 0) {
        std::cerr << "orvo_wavtool: at offset " << offset << ", " << differing << " of " << recordedFrames
                  << " recorded frames differ; first at recorded frame " << first << "\n";
        return 1;
    }
    std::cout << expectedFrames << " frames identical at offset " << offset << "\n";
    return 0;
}

int Compare(const std::string& expectedPath, const std::string& actualPath, std::size_t delay)
{
    FloatWav expected;
    FloatWav actual;
    if (!ReadFloatWav(expectedPath, &expected) || !ReadFloatWav(actualPath, &actual)) return 2;
    Delay(&expected, delay);
    if (expected.channels != actual.channels || expected.rate != actual.rate) {
        std::cerr << "orvo_wavtool: format differs: " << expected.channels << " channels at " << expected.rate
                  << " Hz expected, " << actual.channels << " at " << actual.rate << " Hz found\n";
        return 1;
    }
    if (expected.samples.size() != actual.samples.size()) {
        std::cerr << "orvo_wavtool: length differs: " << expected.samples.size() / expected.channels
                  << " frames expected, " << actual.samples.size() / actual.channels << " found\n";
        return 1;
    }
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < expected.samples.size(); ++i) {
        if (Bits(expected.samples[i]) != Bits(actual.samples[i])) {
            if (differing++ == 0) first = i;
        }
    }
    if (differing != 0) {
        std::cerr << "orvo_wavtool: " << differing << " of " << expected.samples.size()
                  << " samples differ; first at frame " << first / expected.channels << " channel "
                  << first % expected.channels << ": expected " << expected.samples[first] << ", found "
                  << actual.samples[first] << "\n";
        return 1;
    }
    std::cout << expected.samples.size() / expected.channels << " frames identical\n";
    return 0;
}

int Usage()
{
    std::cerr << "usage: orvo_wavtool generate OUT RATE FRAMES [SILENCE] | compare EXPECTED ACTUAL [DELAY] |"
                 " align EXPECTED RECORDING\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "generate") {
        const auto rate = static_cast<std::uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
        const auto frames = static_cast<std::size_t>(std::strtoul(args[3].c_str(), nullptr, 10));
        const auto silence =
            args.size() == 5 ? static_cast<std::size_t>(std::strtoul(args[4].c_str(), nullptr, 10)) : 0;
        if (rate == 0 || frames == 0) return Usage();
        FloatWav wav = Generate(rate, frames);
        wav.samples.insert(wav.samples.begin(), silence * wav.channels, 0.0f);
        wav.samples.insert(wav.samples.end(), silence * wav.channels, 0.0f);
        return WriteFloatWav(args[1], wav) ? 0 : 2;
    }
    if (args.size() == 3 && args[0] == "compare") return Compare(args[1], args[2], 0);
    if (args.size() == 4 && args[0] == "compare") {
        return Compare(args[1], args[2], static_cast<std::size_t>(std::strtoul(args[3].c_str(), nullptr, 10)));
    }
    if (args.size() == 3 && args[0] == "align") return Align(args[1], args[2]);
    return Usage();
}
