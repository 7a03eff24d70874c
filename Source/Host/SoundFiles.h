// libsndfile handles with the checks the host needs: an input that reports damage it silently worked around,
// and an output written to a temporary file beside its destination and renamed into place only once complete.
#ifndef ORVO_HOST_SOUND_FILES_H
#define ORVO_HOST_SOUND_FILES_H

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace orvo {

class InputFile {
  public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const SF_INFO& Info() const { return info_; }
    const std::string& Path() const { return path_; }
    // For reading metadata; audio is read through Read only.
    SNDFILE* Handle() const { return file_; }
    // Frames the header announces, or -1 when the input cannot tell (a pipe).
    std::int64_t DeclaredFrames() const;

    // Each reads up to frames frames (interleaved, the file's channel count); returns the frames read, 0 at the
    // end. Throws HostError on a read error.
    std::int64_t Read(short* samples, std::int64_t frames);
    std::int64_t Read(int* samples, std::int64_t frames);
    std::int64_t Read(float* samples, std::int64_t frames);

    // Throws HostError when the file turned out shorter than its header said.
    void CheckComplete(std::int64_t framesRead) const;

  private:
    void CheckRead() const;

    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
};

// Refuses an output that exists (without force) or that is the input itself, by device and inode.
void CheckOutputPath(const std::string& input, const std::string& output, bool force);

class OutputFile {
  public:
    // Creates the temporary file beside path. Float samples written to an integer format are clipped, never
    // wrapped. rf64Downgrade (for an RF64 format): written as plain WAV unless the data outgrows WAV's 4 GB.
    OutputFile(const std::string& path, const SF_INFO& info, bool force, bool rf64Downgrade = false);
    ~OutputFile(); // removes the temporary file unless Commit succeeded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(const short* samples, std::int64_t frames);
    void Write(const int* samples, std::int64_t frames);
    void Write(const float* samples, std::int64_t frames);

    // Closes the file and renames it into place.
    void Commit();
    // For writing metadata before the first Write.
    SNDFILE* Handle() const { return file_; }

  private:
    void CheckWrite(std::int64_t written, std::int64_t frames) const;

    std::string path_;
    std::string tempPath_;
    bool force_ = false;
    SNDFILE* file_ = nullptr;
    bool committed_ = false;
};

} // namespace orvo

#endif
