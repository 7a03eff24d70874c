#include "Plot.h"

#include "HostCore.h"
#include "TextFiles.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#define ORVO_STRINGIFY_TEXT(x) #x
#define ORVO_STRINGIFY(x) ORVO_STRINGIFY_TEXT(x)

namespace orvo {

namespace {

std::string Extension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

struct Module {
    void* handle = nullptr;
    PlotDrawFunction draw = nullptr;
    PlotReleaseFunction release = nullptr;
};

std::mutex g_moduleLock;
Module g_module;

// Where the drawing module is: beside the executable in the build tree, in its own folder under the library
// folder once installed.
std::vector<std::string> ModulePaths()
{
    std::vector<std::string> paths;
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path folder = exe.parent_path();
        paths.push_back((folder / ORVO_PLOT_MODULE).string());
        paths.push_back((folder / ORVO_PLOT_MODULE_FROM_BIN / ORVO_PLOT_MODULE).lexically_normal().string());
    }
    return paths;
}

// Loads the module once; throws HostError (naming path) when it cannot be found or lacks its entry points.
const Module& LoadModule(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_moduleLock);
    if (g_module.draw != nullptr) return g_module;
    std::string why = "not found";
    for (const std::string& candidate : ModulePaths()) {
        if (access(candidate.c_str(), F_OK) != 0) continue;
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            why = reason != nullptr ? reason : candidate;
            continue;
        }
        auto draw = reinterpret_cast<PlotDrawFunction>(dlsym(handle, ORVO_STRINGIFY(ORVO_PLOT_DRAW)));
        auto release = reinterpret_cast<PlotReleaseFunction>(dlsym(handle, ORVO_STRINGIFY(ORVO_PLOT_RELEASE)));
        if (draw == nullptr || release == nullptr) {
            dlclose(handle);
            why = candidate + " lacks its entry points";
            continue;
        }
        g_module = {handle, draw, release};
        return g_module;
    }
    throw HostError(path, "cannot draw the plot: the drawing module " + std::string(ORVO_PLOT_MODULE) + " is " +
                              (why == "not found" ? why + " beside orvolimit" : "unusable (" + why + ")"));
}

} // namespace

void ReleaseDrawingCaches()
{
    std::lock_guard<std::mutex> lock(g_moduleLock);
    if (g_module.release != nullptr) g_module.release();
}

bool IsPlotPath(const std::string& path)
{
    const std::string ext = Extension(path);
    return ext == "png" || ext == "svg";
}

void WritePlot(const std::string& path, bool force, const std::vector<EnvelopeColumn>& envelope,
               const PlotRequest& request)
{
    const bool svg = Extension(path) == "svg";
    if (!svg && Extension(path) != "png") throw HostError(path, "a plot is written as .png or .svg");
    const Module& module = LoadModule(path);
    SideFile file(path, nullptr, force);
    if (const char* failure = module.draw(file.Descriptor(), svg ? 1 : 0, &envelope, &request))
        throw HostError(path, std::string("cannot draw the plot (") + failure + ")");
    file.Commit();
}

} // namespace orvo
