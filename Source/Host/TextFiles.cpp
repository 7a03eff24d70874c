#include "TextFiles.h"

#include "HostCore.h"
#include "SoundFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace orvo {

namespace {

// Slots in the table the signal handler empties, by temporary path.
std::mutex g_slotsMutex;
std::map<std::string, int> g_slots;

void Track(const std::string& tempPath, int slot)
{
    std::lock_guard<std::mutex> lock(g_slotsMutex);
    g_slots[tempPath] = slot;
}

void Untrack(const std::string& tempPath) noexcept
{
    std::lock_guard<std::mutex> lock(g_slotsMutex);
    const auto it = g_slots.find(tempPath);
    if (it == g_slots.end()) return;
    ReleaseTemporary(it->second);
    g_slots.erase(it);
}

std::string TemplateBeside(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    return (slash == std::string::npos ? folder + "/" : folder) + ".orvolimit-";
}

int CreateTemporaryBeside(const std::string& path, std::string* tempPath)
{
    int slot = -1;
    const int fd = CreateTemporary(TemplateBeside(path), tempPath, &slot);
    if (fd < 0) throw HostError(path, std::strerror(errno));
    Track(*tempPath, slot);
    // A new file gets what the umask leaves of 0666, as any other file the user creates.
    fchmod(fd, 0666 & ~CurrentUmask());
    return fd;
}

} // namespace

std::FILE* OpenTemporaryText(const std::string& path, std::string* tempPath)
{
    const int fd = CreateTemporaryBeside(path, tempPath);
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        DiscardTemporary(*tempPath);
        throw HostError(path, std::strerror(error));
    }
    return file;
}

void CommitTemporaryText(std::FILE* file, const std::string& tempPath, const std::string& path)
{
    const bool failed = std::ferror(file) != 0;
    if (std::fclose(file) != 0 || failed) {
        const int error = errno;
        DiscardTemporary(tempPath);
        throw HostError(path, std::strerror(error != 0 ? error : EIO));
    }
    CommitTemporaryName(tempPath, path);
}

std::string MakeTemporaryName(const std::string& path)
{
    std::string name;
    close(CreateTemporaryBeside(path, &name));
    return name;
}

void CommitTemporaryName(const std::string& tempPath, const std::string& path)
{
    if (std::rename(tempPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        DiscardTemporary(tempPath);
        throw HostError(path, std::strerror(error));
    }
    Untrack(tempPath);
}

void DiscardTemporary(const std::string& tempPath) noexcept
{
    std::remove(tempPath.c_str());
    Untrack(tempPath);
}

} // namespace orvo
