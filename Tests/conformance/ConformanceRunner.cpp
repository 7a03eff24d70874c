// Checks the library against the conformance table through the public header alone.
//
//   orvo_conformance                      run every scenario; one line per mismatch, exit status 0 if all match
//   orvo_conformance --digest             print the table's own digest
//   orvo_conformance --streams            list the scenarios a file-based host can run: interleaved stereo, no
//                                         host events ("name bits rate" per line)
//   orvo_conformance --write-wav NAME F   write scenario NAME's input to the WAV file F
//   orvo_conformance --check-wav NAME F   compare the samples of the WAV file F (a host's output for NAME's
//                                         input, without latency compensation) with the table
//
// Running the table needs neither files nor threads; the WAV options serve the checks of orvolimit and the LV2
// plugin, which take files.
#include "Conformance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const conformance::Expected kTable[] = {
#include "ConformanceTable.inc"
};
constexpr std::size_t kTableSize = sizeof(kTable) / sizeof(kTable[0]);

struct LibraryProcessor {
    LimiterEffect* effect;

    void Process(const void* input, void* output, std::uint32_t frameCount)
    {
        if (::Process(input, output, effect, frameCount) != RESULT_OK) failed = true;
    }

    void Set(std::uint32_t id, std::int32_t value)
    {
        if (SetParam(effect, id, id == PARAM_RESET_LIMITER ? nullptr : &value) != RESULT_OK) failed = true;
    }

    bool failed = false;
};

const conformance::Scenario* FindScenario(const char* name)
{
    for (const conformance::Scenario& s : conformance::kScenarios)
        if (std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

const char* ExpectedDigest(const char* name)
{
#ifdef ORVO_CONFORMANCE_SPOIL
    // A runner built to show that it fails: the table entry numbered ORVO_CONFORMANCE_SPOIL expects a digest
    // one hex digit off, so the library's right result is a wrong one to it.
    static_assert(ORVO_CONFORMANCE_SPOIL < kTableSize);
    if (std::strcmp(kTable[ORVO_CONFORMANCE_SPOIL].name, name) == 0) {
        static std::string spoiled = kTable[ORVO_CONFORMANCE_SPOIL].sha256;
        spoiled.back() = spoiled.back() == '0' ? '1' : '0';
        return spoiled.c_str();
    }
#endif
    for (const conformance::Expected& e : kTable)
        if (std::strcmp(e.name, name) == 0) return e.sha256;
    return nullptr;
}

bool IsStream(const conformance::Scenario& s)
{
    return s.interleaved && s.channelCount == 2 && s.events == conformance::Events::None;
}

int RunTable()
{
    // The digest itself must be right on this machine before any comparison means something.
    conformance::Sha256 known;
    known.Update(reinterpret_cast<const std::uint8_t*>("abc"), 3);
    if (known.HexDigest() != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
        std::printf("MISMATCH sha256 self-test\n");
        return 1;
    }
    const bool tableFits = kTableSize == conformance::kScenarioCount;
    if (!tableFits)
        std::printf("MISMATCH table has %zu entries for %zu scenarios\n", kTableSize, conformance::kScenarioCount);
    std::size_t mismatches = 0;
    for (const conformance::Scenario& s : conformance::kScenarios) {
        const char* expected = ExpectedDigest(s.name);
        LimiterEffect* effect = InitEffect(static_cast<std::uint8_t>(s.sampleBits), 2, s.interleaved ? 1 : 0, s.rate);
        if (effect == nullptr) {
            std::printf("MISMATCH %s: InitEffect failed\n", s.name);
            ++mismatches;
            continue;
        }
        if (s.interleaved && s.channelCount != 2)
            ReinitEffect(effect, static_cast<std::uint8_t>(s.sampleBits), static_cast<std::uint8_t>(s.channelCount), 1,
                         s.rate);
        LibraryProcessor processor{effect};
        const std::string digest = conformance::OutputDigest(conformance::RunScenario(s, &processor));
        Deallocate(effect);
        if (processor.failed) {
            std::printf("MISMATCH %s: a call did not return RESULT_OK\n", s.name);
            ++mismatches;
        } else if (expected == nullptr || digest != expected) {
            std::printf("MISMATCH %s: expected %s, got %s\n", s.name, expected ? expected : "(no entry)",
                        digest.c_str());
            ++mismatches;
        }
    }
    std::printf("conformance: %zu of %zu scenarios match; table %s\n", conformance::kScenarioCount - mismatches,
                conformance::kScenarioCount, conformance::TableDigest(kTable, kTableSize).c_str());
    return mismatches == 0 && tableFits ? 0 : 1;
}

// ---- WAV files, for the hosts that take files ----

void PutLe(std::vector<std::uint8_t>* out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t GetLe(const std::uint8_t* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

int WriteWav(const conformance::Scenario& s, const char* path)
{
    const conformance::Buffers input = conformance::MakeInput(s);
    const int bytes = input.sampleBytes;
    const auto dataSize = static_cast<std::uint32_t>(input.data[0].size());
    std::vector<std::uint8_t> file;
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    PutLe(&file, 36 + dataSize, 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(&file, 16, 4);
    PutLe(&file, bytes == 4 ? 3 : 1, 2); // IEEE float or PCM
    PutLe(&file, 2, 2);
    PutLe(&file, s.rate, 4);
    PutLe(&file, s.rate * 2 * bytes, 4);
    PutLe(&file, 2 * bytes, 2);
    PutLe(&file, 8 * bytes, 2);
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    PutLe(&file, dataSize, 4);
    for (std::size_t i = 0; i < input.data[0].size(); i += bytes) {
        if (bytes == 4) {
            std::uint32_t word;
            std::memcpy(&word, &input.data[0][i], 4);
            PutLe(&file, word, 4);
        } else {
            file.insert(file.end(), input.data[0].begin() + i, input.data[0].begin() + i + bytes);
        }
    }
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "orvo_conformance: cannot create %s\n", path);
        return 2;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "orvo_conformance: cannot write %s\n", path);
        return 2;
    }
    return 0;
}

int CheckWav(const conformance::Scenario& s, const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "orvo_conformance: cannot open %s\n", path);
        return 2;
    }
    std::vector<std::uint8_t> file;
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        file.insert(file.end(), chunk, chunk + got);
    std::fclose(f);
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        std::printf("MISMATCH %s: %s is not a WAV file\n", s.name, path);
        return 1;
    }
    // The samples are the data chunk's bytes, little-endian as the table hashes them; other chunks are skipped.
    std::size_t at = 12;
    int bits = 0, channels = 0;
    while (at + 8 <= file.size()) {
        const std::uint32_t size = GetLe(&file[at + 4], 4);
        const std::uint8_t* body = &file[at + 8];
        if (std::memcmp(&file[at], "fmt ", 4) == 0 && size >= 16) {
            channels = static_cast<int>(GetLe(body + 2, 2));
            bits = static_cast<int>(GetLe(body + 14, 2));
        } else if (std::memcmp(&file[at], "data", 4) == 0) {
            const std::size_t available = file.size() - at - 8 < size ? file.size() - at - 8 : size;
            if (channels != 2 || bits != s.sampleBits) {
                std::printf("MISMATCH %s: %s holds %d channels of %d bits\n", s.name, path, channels, bits);
                return 1;
            }
            conformance::Sha256 sha;
            sha.Update(body, available);
            const std::string digest = sha.HexDigest();
            const char* expected = ExpectedDigest(s.name);
            if (expected == nullptr || digest != expected) {
                std::printf("MISMATCH %s: expected %s, got %s from %s\n", s.name, expected ? expected : "(none)",
                            digest.c_str(), path);
                return 1;
            }
            return 0;
        }
        at += 8 + size + (size & 1);
    }
    std::printf("MISMATCH %s: %s has no data chunk\n", s.name, path);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1) return RunTable();
    const std::string option = argv[1];
    if (option == "--digest" && argc == 2) {
        std::printf("%s\n", conformance::TableDigest(kTable, kTableSize).c_str());
        return 0;
    }
    if (option == "--streams" && argc == 2) {
        for (const conformance::Scenario& s : conformance::kScenarios)
            if (IsStream(s)) std::printf("%s %d %u\n", s.name, s.sampleBits, static_cast<unsigned>(s.rate));
        return 0;
    }
    if ((option == "--write-wav" || option == "--check-wav") && argc == 4) {
        const conformance::Scenario* s = FindScenario(argv[2]);
        if (s == nullptr || !IsStream(*s)) {
            std::fprintf(stderr, "orvo_conformance: %s is not a stream scenario (see --streams)\n", argv[2]);
            return 2;
        }
        return option == "--write-wav" ? WriteWav(*s, argv[3]) : CheckWav(*s, argv[3]);
    }
    std::fprintf(stderr, "usage: orvo_conformance [--digest | --streams | --write-wav NAME FILE | "
                         "--check-wav NAME FILE]\n");
    return 2;
}
