// Names of containers and sample formats, and the choice of the output's format.
#include "Formats.h"

#include "HostCore.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace orvo {

namespace {

struct NamedFormat {
    const char* name;
    int format;
};

// The first name of each container is the one shown to users.
constexpr NamedFormat CONTAINERS[] = {
    {"wav", SF_FORMAT_WAV},   {"wave", SF_FORMAT_WAV},  {"w64", SF_FORMAT_W64},
    {"rf64", SF_FORMAT_RF64}, {"aiff", SF_FORMAT_AIFF}, {"aif", SF_FORMAT_AIFF},
    {"aifc", SF_FORMAT_AIFF}, {"caf", SF_FORMAT_CAF},   {"flac", SF_FORMAT_FLAC},
    {"ogg", SF_FORMAT_OGG},   {"oga", SF_FORMAT_OGG},   {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG},  {"au", SF_FORMAT_AU},     {"snd", SF_FORMAT_AU},
};

constexpr NamedFormat SAMPLE_FORMATS[] = {
    {"16", SF_FORMAT_PCM_16},   {"24", SF_FORMAT_PCM_24},     {"32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT}, {"double", SF_FORMAT_DOUBLE},
};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int Lookup(const NamedFormat* table, std::size_t count, const std::string& name)
{
    const std::string key = Lower(name);
    for (std::size_t i = 0; i < count; ++i) {
        if (key == table[i].name) return table[i].format;
    }
    return 0;
}

std::string ContainerName(int major)
{
    if (major == (SF_FORMAT_OGG | SF_FORMAT_OPUS)) return "Opus";
    for (const auto& entry : CONTAINERS) {
        if (entry.format == major) {
            std::string name = entry.name;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
            return name;
        }
    }
    SF_FORMAT_INFO info{};
    info.format = major;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) == 0 && info.name != nullptr) return info.name;
    return "unknown container";
}

std::string SubtypeName(int subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return "8-bit PCM";
    case SF_FORMAT_PCM_16:
        return "16-bit PCM";
    case SF_FORMAT_PCM_24:
        return "24-bit PCM";
    case SF_FORMAT_PCM_32:
        return "32-bit PCM";
    case SF_FORMAT_FLOAT:
        return "32-bit float";
    case SF_FORMAT_DOUBLE:
        return "64-bit float";
    default:
        break;
    }
    SF_FORMAT_INFO info{};
    info.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) == 0 && info.name != nullptr) return info.name;
    return "unknown encoding";
}

bool Writable(int format, const SF_INFO& input)
{
    SF_INFO info{};
    info.format = format;
    info.channels = input.channels;
    info.samplerate = input.samplerate;
    return sf_format_check(&info) != 0;
}

} // namespace

int ContainerFromName(const std::string& name)
{
    return Lookup(CONTAINERS, std::size(CONTAINERS), name);
}

int SampleFormatFromName(const std::string& name)
{
    return Lookup(SAMPLE_FORMATS, std::size(SAMPLE_FORMATS), name);
}

std::string FormatName(int format)
{
    return ContainerName(format & SF_FORMAT_TYPEMASK) + ", " + SubtypeName(format & SF_FORMAT_SUBMASK);
}

const char* SamplePathName(SamplePath path)
{
    switch (path) {
    case SamplePath::Int16:
        return "16";
    case SamplePath::Int24:
        return "24";
    case SamplePath::Float:
        return "float";
    case SamplePath::Auto:
        break;
    }
    return "auto";
}

SamplePath AutoSamplePath(int inputFormat)
{
    switch (inputFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        return SamplePath::Int16;
    case SF_FORMAT_PCM_24:
        return SamplePath::Int24;
    default:
        return SamplePath::Float;
    }
}

bool IsLossy(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

bool HoldsIntegers(int format)
{
    const int subtype = format & SF_FORMAT_SUBMASK;
    return !IsLossy(format) && subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
}

OutputChoice ChooseOutputFormat(const SF_INFO& input, const std::string& outputPath, int container, int sampleFormat,
                                SamplePath path)
{
    OutputChoice choice;
    const int inputMajor = input.format & SF_FORMAT_TYPEMASK;
    int named = 0; // what the extension names
    const auto dot = outputPath.rfind('.');
    const auto slash = outputPath.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        named = ContainerFromName(outputPath.substr(dot + 1));
    if (container == 0 && named == 0 && dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        dot + 1 < outputPath.size())
        choice.warnings.push_back(outputPath + ": ." + outputPath.substr(dot + 1) + " names no container; written as " +
                                  ContainerName(inputMajor) + ", the input's (choose another with -t)");
    if (container == 0) container = named != 0 ? named : inputMajor;
    if (named != 0 && named != container)
        choice.warnings.push_back(outputPath + ": written as " + ContainerName(container) +
                                  " although its extension says " + ContainerName(named));
    const int implied = container & SF_FORMAT_SUBMASK; // the encoding the container's name implies (opus)
    const int shownContainer = container;
    container &= SF_FORMAT_TYPEMASK;
    // The input's byte order is kept only in its own container; elsewhere the container's default applies.
    const int endian = container == inputMajor ? input.format & SF_FORMAT_ENDMASK : 0;

    if (implied == SF_FORMAT_OPUS) {
        bool rate = false;
        for (int hz : {8000, 12000, 16000, 24000, 48000})
            rate = rate || input.samplerate == hz;
        if (!rate) {
            choice.problem =
                "Opus holds 8, 12, 16, 24 or 48 kHz audio only, not " + std::to_string(input.samplerate) + " Hz";
            return choice;
        }
    }

    if (sampleFormat != 0) {
        for (int format : {container | sampleFormat | endian, container | sampleFormat}) {
            if (Writable(format, input)) {
                choice.format = format;
                return choice;
            }
        }
        choice.problem = ContainerName(shownContainer) + " cannot hold " + SubtypeName(sampleFormat) + " samples";
        return choice;
    }

    // The encoding the name implies; the input's own where the container holds it (a lossy one only in its own
    // container: re-encoding it elsewhere is never what was asked); else the nearest one to the path that ran.
    std::vector<int> candidates;
    if (implied != 0) candidates.push_back(implied);
    const int inputSubtype = input.format & SF_FORMAT_SUBMASK;
    if (container == inputMajor || !IsLossy(inputSubtype)) candidates.push_back(inputSubtype);
    if (path == SamplePath::Int16) candidates.push_back(SF_FORMAT_PCM_16);
    if (path == SamplePath::Float) candidates.push_back(SF_FORMAT_FLOAT);
    for (int subtype : {SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS, SF_FORMAT_MPEG_LAYER_III})
        candidates.push_back(subtype);
    for (int subtype : candidates) {
        for (int format : {container | subtype | endian, container | subtype}) {
            if (Writable(format, input)) {
                choice.format = format;
                return choice;
            }
        }
    }
    choice.problem = "libsndfile cannot write " + ContainerName(shownContainer) + " files with " +
                     std::to_string(input.channels) + " channels at " + std::to_string(input.samplerate) + " Hz";
    return choice;
}

int SampleBytes(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

bool HasSizeFields32(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
        return true;
    default:
        return false;
    }
}

std::int64_t ContainerCapacity(int format, int channels)
{
    if (!HasSizeFields32(format)) return INT64_MAX;
    const int bytes = SampleBytes(format);
    if (bytes == 0) return INT64_MAX;
    // Headers and chunks take a little of the 32-bit size field.
    return (0xFFFFFFFFll - (1 << 20)) / (static_cast<std::int64_t>(bytes) * channels);
}

bool MayOutgrowWav(int format, int channels, std::int64_t frames)
{
    if (frames < 0) return true;
    int bytes = SampleBytes(format);
    if (bytes == 0) bytes = 8; // the widest sample, for encodings of no fixed size
    // Headers and chunks take a little of the 32-bit size field.
    return frames * channels * bytes > 0xFFFFFFFFll - (1 << 20);
}

} // namespace orvo
