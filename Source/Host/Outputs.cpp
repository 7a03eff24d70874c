#include "Outputs.h"

#include "Batch.h"
#include "Formats.h"
#include "SoundFiles.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace orvo {

namespace fs = std::filesystem;

namespace {

std::string Extension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Formats people keep audio in that libsndfile does not read.
const std::set<std::string>& ForeignAudioExtensions()
{
    static const std::set<std::string> extensions = {"m4a", "m4b", "mp4", "aac", "alac", "wma",
                                                     "ape", "wv",  "mka", "ac3", "dts",  "amr"};
    return extensions;
}

// One name for each file whatever the spelling: device and inode where it exists, else where a link leads.
std::string FileKey(const std::string& name)
{
    struct stat st {};
    const bool exists = IsStandardStream(name) ? fstat(STDOUT_FILENO, &st) == 0 : stat(name.c_str(), &st) == 0;
    if (exists) return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::string path = name;
    try {
        path = ResolveOutput(nullptr, name, true).path;
    } catch (const HostError&) {
    }
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
    if (error) resolved = fs::absolute(path).lexically_normal();
    return "path " + resolved.string();
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void CheckOutputClashes(const RunOutputs& run)
{
    const std::pair<const char*, const std::string*> outputs[] = {
        {"OUTPUT", &run.output}, {"--plot", &run.plot}, {"--trace", &run.trace}};
    std::map<std::string, const char*> seen;
    for (const auto& [role, name] : outputs) {
        if (name->empty()) continue;
        const auto [it, fresh] = seen.emplace(FileKey(*name), role);
        if (!fresh)
            throw UsageError(*name + ": named as both " + it->second + " and " + role +
                             "; each output needs a file of its own");
    }
}

void CheckRunOutputs(const RunOutputs& run, bool force, bool createFolders)
{
    struct stat input {};
    if (IsStandardStream(run.input)) {
        if (fstat(STDIN_FILENO, &input) != 0) throw HostError("standard input", std::strerror(errno));
    } else if (stat(run.input.c_str(), &input) != 0) {
        throw HostError(run.input, std::strerror(errno));
    }
    if (!UnreadableAudioExtension(run.input).empty() && S_ISREG(input.st_mode)) {
        SF_INFO info{};
        SNDFILE* file = sf_open(run.input.c_str(), SFM_READ, &info);
        if (file == nullptr) throw HostError(run.input, ConvertFirstAdvice(run.input));
        sf_close(file);
    }
    for (const std::string* name : {&run.output, &run.plot, &run.trace}) {
        if (name->empty()) continue;
        const OutputTarget target = ResolveOutput(&input, *name, force);
        if (target.stream) continue;
        const std::string folder = FolderOf(target.path);
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0) {
            if (createFolders && errno == ENOENT) continue;
            throw HostError(*name, "cannot create a file in " + folder + ": " + std::strerror(errno));
        }
        if (!S_ISDIR(st.st_mode))
            throw HostError(*name, "cannot create a file in " + folder + ": " + std::strerror(ENOTDIR));
        if (access(folder.c_str(), W_OK | X_OK) != 0)
            throw HostError(*name, "cannot create a file in " + folder + ": " + std::strerror(errno));
    }
}

std::string WritableContainers()
{
    return "wav, w64, rf64, aiff, caf, flac, ogg, opus, mp3, au";
}

bool NamesKnownContainer(const std::string& path)
{
    const std::string ext = Extension(path);
    return !ext.empty() && ContainerFromName(ext) != 0;
}

std::string UnwritableAudioExtension(const std::string& path)
{
    const std::string ext = Extension(path);
    if (ext.empty() || ContainerFromName(ext) != 0) return "";
    if (ForeignAudioExtensions().count(ext) != 0 || IsAudioFileName("x." + ext)) return ext;
    return "";
}

std::string UnreadableAudioExtension(const std::string& path)
{
    const std::string ext = Extension(path);
    return ForeignAudioExtensions().count(ext) != 0 ? ext : "";
}

std::string ConvertFirstAdvice(const std::string& path)
{
    const std::string ext = UnreadableAudioExtension(path);
    return "libsndfile does not read ." + ext + " files; convert it first, e.g. ffmpeg -i " + path + " " +
           path.substr(0, path.size() - ext.size()) + "flac";
}

std::string OutputInFolder(const std::string& input, const std::string& folder, const std::string& container)
{
    fs::path name = IsStandardStream(input) ? fs::path("stdin") : fs::path(input).filename();
    if (!container.empty()) name.replace_extension("." + container);
    return (fs::path(folder) / name).string();
}

} // namespace orvo
