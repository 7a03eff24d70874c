// libFuzzer target for orvolimit's file job: the input bytes are an audio file, limited by LimitFile as the
// command line does. Every file must end in one of two ways: a HostError naming the file, with no output and
// no temporary file left behind, or success with a complete output of the frames the summary reports. Any
// other exception, a crash, a hang, a leak or a sanitizer report is a finding. The sample path and the --raw and
// --bypass options come from the input's length, so that the committed files serve as seeds unchanged.
#include "FuzzCheck.h"
#include "HostCore.h"

#include <sndfile.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string directory;

void RemoveDirectory()
{
    for (const char* name : {"/in.wav", "/out.wav"})
        std::remove((directory + name).c_str());
    rmdir(directory.c_str());
}

const std::string& Directory()
{
    if (directory.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/orvo-fuzz-host-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        FUZZ_CHECK(mkdtemp(name.data()) != nullptr, "cannot make a temporary directory");
        directory = name.data();
        std::atexit(RemoveDirectory);
    }
    return directory;
}

std::vector<std::string> Entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    FUZZ_CHECK(dir != nullptr, "cannot list %s", path.c_str());
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& dir = Directory();
    orvo::LimitOptions options;
    options.input = dir + "/in.wav";
    options.output = dir + "/out.wav";
    options.force = true;
    options.path = static_cast<orvo::SamplePath>(size % 4);
    options.raw = (size / 4) % 2 != 0;
    options.bypass = (size / 8) % 2 != 0;

    std::FILE* file = std::fopen(options.input.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write %s", options.input.c_str());
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0, "cannot write the input");
    std::remove(options.output.c_str());

    bool done = false;
    orvo::LimitSummary summary;
    try {
        summary = orvo::LimitFile(options);
        done = true;
    } catch (const orvo::HostError& error) {
        const std::string message = error.what();
        FUZZ_CHECK(message.rfind(options.input + ": ", 0) == 0 || message.rfind(options.output + ": ", 0) == 0,
                   "message does not start with the file: %s", message.c_str());
        FUZZ_CHECK(message.size() > options.input.size() + 2, "empty reason: %s", message.c_str());
    }

    const std::vector<std::string> left = Entries(dir);
    if (!done) {
        FUZZ_CHECK(left.size() == 1 && left[0] == "in.wav", "a failed job left %zu files behind", left.size());
        return 0;
    }
    FUZZ_CHECK(left.size() == 2, "a finished job left %zu files", left.size());
    SF_INFO info{};
    SNDFILE* out = sf_open(options.output.c_str(), SFM_READ, &info);
    FUZZ_CHECK(out != nullptr, "the output cannot be read back: %s", sf_strerror(nullptr));
    FUZZ_CHECK(info.frames == summary.frames, "the output holds %lld frames, the summary says %lld",
               static_cast<long long>(info.frames), static_cast<long long>(summary.frames));
    FUZZ_CHECK(info.channels == summary.channels && info.samplerate == summary.sampleRate,
               "the output has %d channels at %d Hz, the summary says %d at %d", info.channels, info.samplerate,
               summary.channels, summary.sampleRate);
    sf_close(out);
    return 0;
}
