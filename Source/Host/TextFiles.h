// Side outputs (trace, plot) written by the audio output's rules (OutputTarget, OpenOutput, RenameOutput): a file
// into a temporary file beside it (beside a link's target) renamed into place once complete, without replacing
// one that appeared meanwhile unless forced; a device, FIFO or "-" written into directly.
#ifndef ORVO_HOST_TEXT_FILES_H
#define ORVO_HOST_TEXT_FILES_H

#include "SoundFiles.h"

#include <cstdio>
#include <string>

namespace orvo {

class SideFile {
  public:
    // Resolves path as an output (the input's stat, when given, is refused as the target) and opens it.
    // Throws HostError.
    SideFile(const std::string& path, const struct stat* input, bool force);
    ~SideFile(); // an unfinished temporary file is removed
    SideFile(const SideFile&) = delete;
    SideFile& operator=(const SideFile&) = delete;

    // A stream for writing text; the descriptor is owned by it from then on.
    std::FILE* Stream();
    // The descriptor to write into (for writers that take one).
    int Descriptor() const { return fd_; }
    const std::string& Name() const { return target_.name; }
    // Flushes and closes (checking both), then renames a file into place. Throws HostError.
    void Commit();

  private:
    void Close();

    OutputTarget target_;
    std::string tempPath_;
    int slot_ = -1;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

} // namespace orvo

#endif
