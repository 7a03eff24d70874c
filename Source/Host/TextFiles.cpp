#include "TextFiles.h"

#include "HostCore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo {

SideFile::SideFile(const std::string& path, const struct stat* input, bool force)
    : target_(ResolveOutput(input, path, force))
{
    const int fd = OpenOutput(target_, &tempPath_, &slot_);
    // Standard output stays open for the summary after this file is closed.
    fd_ = fd == STDOUT_FILENO ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
    if (fd_ < 0) throw HostError(path, std::strerror(errno));
}

SideFile::~SideFile()
{
    if (committed_) return;
    Close();
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    ReleaseTemporary(slot_);
}

std::FILE* SideFile::Stream()
{
    if (stream_ == nullptr) {
        stream_ = fdopen(fd_, "w");
        if (stream_ == nullptr) throw HostError(target_.name, std::strerror(errno));
    }
    return stream_;
}

void SideFile::Close()
{
    if (stream_ != nullptr)
        std::fclose(stream_);
    else if (fd_ >= 0)
        close(fd_);
    stream_ = nullptr;
    fd_ = -1;
}

void SideFile::Commit()
{
    errno = 0;
    bool failed = false;
    if (stream_ != nullptr) {
        failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
        const int error = errno;
        failed = std::fclose(stream_) != 0 || failed;
        if (error != 0) errno = error;
    } else if (fd_ >= 0) {
        failed = close(fd_) != 0;
    }
    stream_ = nullptr;
    fd_ = -1;
    if (failed) throw HostError(target_.name, std::string("write failed: ") + std::strerror(errno != 0 ? errno : EIO));
    if (!target_.stream) RenameOutput(target_, tempPath_);
    committed_ = true;
    ReleaseTemporary(slot_);
}

} // namespace orvo
