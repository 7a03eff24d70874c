// libsndfile handles with the checks the host needs: an input whose audio ends before its header says, an output
// written the way cp writes what the user names (see OutputTarget), and every byte of both read and written
// through libsndfile's virtual I/O over a descriptor of ours, so that no failed read or write goes unseen.
#ifndef ORVO_HOST_SOUND_FILES_H
#define ORVO_HOST_SOUND_FILES_H

#include <sndfile.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvo {

// "-" names standard input or output; "./-" is a file of that name.
inline bool IsStandardStream(const std::string& path)
{
    return path == "-";
}

// A descriptor as libsndfile sees it through its virtual I/O (defined in SoundFiles.cpp).
class FileIo;

class InputFile {
  public:
    // A pipe, FIFO or terminal is read through a feeder thread of our own, so that a stalled writer can never
    // keep the job from ending (Stop) and so that a container libsndfile cannot read from a pipe is named.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const SF_INFO& Info() const { return info_; }
    const std::string& Path() const { return path_; }
    // For reading metadata; audio is read through Read only.
    SNDFILE* Handle() const { return file_; }
    // The input's device and inode (to refuse writing onto it).
    const struct stat& Stat() const { return stat_; }
    bool IsPipe() const { return pipe_; }
    // Frames the header announces, or -1 when it does not say (a stream of unknown length).
    std::int64_t DeclaredFrames() const { return declared_; }

    // Each reads up to frames frames (interleaved, the file's channel count); returns the frames read, 0 at the
    // end. Throws HostError on a read error.
    std::int64_t Read(short* samples, std::int64_t frames);
    std::int64_t Read(int* samples, std::int64_t frames);
    std::int64_t Read(float* samples, std::int64_t frames);
    // Reads up to frames frames of the file's own bytes (frameBytes each), undecoded: for PCM whose bytes are
    // already the samples the caller needs (CarriesRawBytes).
    std::int64_t ReadRaw(void* bytes, std::int64_t frames, std::int64_t frameBytes);

    // Throws HostError when the audio ended before the frames the header announces, or a read failed.
    void CheckComplete(std::int64_t framesRead) const;

    // Ends a pipe's feeding: a read blocked on it returns the end of the stream. Callable from any thread.
    void Stop();

  private:
    void CheckRead() const;
    void OpenThroughFeeder(int source);
    void Feed(int source);

    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    struct stat stat_ {};
    bool pipe_ = false;
    std::int64_t declared_ = -1;
    // The feeder of a pipe: copies the source into feedOut_, libsndfile reads the other end.
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    int feedOut_ = -1;
    std::string head_;              // the first bytes, read to tell the container before libsndfile sees them
    std::atomic<int> feedError_{0}; // errno of a failed read of the source
    std::unique_ptr<FileIo> io_;    // a file's or a piped FLAC's: every read libsndfile makes
    // 2 or 3 where float reads take the file's 16- or 24-bit PCM bytes and scale them here: libsndfile's own
    // float reads convert in pieces of a few kilobytes, each a read of its own.
    int pcmBytes_ = 0;
    std::vector<std::uint8_t> pcm_;
};

// What the user named as OUTPUT, resolved the way cp and sox treat it:
// - a regular file or a name that does not exist yet is written to a temporary file beside it and renamed into
//   place once complete; a symbolic link is followed to its final target (a dangling one too), and the link
//   stays a link;
// - a replaced file keeps its mode (and owner, where permitted); a new one gets what the umask gives;
// - anything else that exists (a device, FIFO, socket, "-" for standard output, /dev/stdout, /proc/self/fd/N)
//   is written into directly, never unlinked or replaced.
struct OutputTarget {
    std::string name; // as given, for messages
    bool stream = false;
    bool seekable = true;    // a stream's: whether libsndfile may go back to fill in a header
    std::string path;        // files: where the rename lands
    bool replaces = false;   // files: an existing file is replaced (--force)
    bool force = false;      // files: one that appears while the job runs may be replaced too
    struct stat existing {}; // the file replaced
};

// Refuses an output that is the input itself (by device and inode, through any links), a directory, or an
// existing file without force.
OutputTarget ResolveOutput(const struct stat* input, const std::string& output, bool force);

// Opens what target names for writing: a stream's descriptor (STDOUT_FILENO for "-"), or for a file a new
// temporary file beside target.path with the mode the rules above give (*tempPath and *slot set, for
// RenameOutput and ReleaseTemporary). Throws HostError. OutputFile and the side outputs (trace, plot) share it.
int OpenOutput(const OutputTarget& target, std::string* tempPath, int* slot);
// Renames a finished temporary file onto target.path, replacing a file that appeared meanwhile only with force.
// Throws HostError (the temporary file is left to the caller).
void RenameOutput(const OutputTarget& target, const std::string& tempPath);

class OutputFile {
  public:
    // Opens the output (a temporary file for files). Float samples written to an integer format are clipped,
    // never wrapped. rf64Downgrade (for an RF64 format): written as plain WAV unless the data outgrows 4 GB.
    // maxFrames: the most the container can hold; a longer write fails instead of wrapping its size fields.
    OutputFile(const OutputTarget& target, const SF_INFO& info, bool rf64Downgrade = false,
               std::int64_t maxFrames = INT64_MAX);
    ~OutputFile(); // removes the temporary file unless Commit succeeded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(const short* samples, std::int64_t frames);
    void Write(const int* samples, std::int64_t frames);
    void Write(const float* samples, std::int64_t frames);
    // Writes frames frames of the file's own bytes (frameBytes each), unencoded (CarriesRawBytes).
    void WriteRaw(const void* bytes, std::int64_t frames, std::int64_t frameBytes);
    // Starts writing what a file has so far to its disk, without waiting: the I/O overlaps what the run does
    // until Commit, whose flush then waits on less. Does nothing for a stream.
    void StartFlush();
    // Lossy encoders: 0 (smallest) to 1 (best).
    void SetQuality(double quality);

    // Closes the file (and renames it into place). Any read, write, seek, flush or close that failed on the way,
    // whether libsndfile noticed or not, fails it here at the latest.
    void Commit();
    // For writing metadata before the first Write.
    SNDFILE* Handle() const { return file_; }

  private:
    void CheckWrite(std::int64_t written, std::int64_t frames) const;
    void Reserve(std::int64_t frames);
    [[noreturn]] void FailWrite(int error) const;

    OutputTarget target_;
    std::string tempPath_;
    int slot_ = -1; // in the table RemoveUnfinishedOutputs reads
    SNDFILE* file_ = nullptr;
    std::unique_ptr<FileIo> io_;
    bool committed_ = false;
    std::int64_t framesLeft_ = INT64_MAX;
    int channels_ = 0;
    int pcmBytes_ = 0; // as InputFile's: float writes converted here (EncodeClippedPcm)
    std::vector<std::uint8_t> pcm_;
};

// Whether the audio of file (opened with format) is stored as plain PCM of the given subtype (SF_FORMAT_PCM_16,
// SF_FORMAT_PCM_24) in this machine's byte order, so that its bytes can be read or written as they are, without
// libsndfile's conversions.
bool CarriesRawBytes(SNDFILE* file, int format, int subtype);

// libsndfile's normalised float reads of 16- or 24-bit PCM (sampleBytes 2 or 3) from the samples' little-endian
// bytes: the integers scaled by 2^-15 or 2^-23, exact.
void DecodePcmFloats(const std::uint8_t* bytes, float* samples, std::int64_t count, int sampleBytes);
// libsndfile's normalised float writes to 16- or 24-bit PCM with clipping on, as little-endian bytes: scaled by
// 2^31 in float, held at full scale, rounded to nearest even, then the low 16 or 8 bits dropped (rounding down,
// not to the nearest 16- or 24-bit step). Returns false, the bytes unfinished, where a sample is NaN: libsndfile
// leaves its conversion to the processor, so those go through libsndfile.
bool EncodeClippedPcm(const float* samples, std::uint8_t* bytes, std::int64_t count, int sampleBytes);

// Whether libsndfile writes this container without going back (to a pipe, FIFO or terminal).
bool StreamsWithoutSeeking(int format);

// Removes every temporary output file still being written. Async-signal-safe: for a handler that then ends the
// process by the signal, whatever the job's threads are blocked in.
void RemoveUnfinishedOutputs() noexcept;
// Creates a new private file named prefix plus six random characters, entered in the table
// RemoveUnfinishedOutputs reads before it exists (so no signal can leave it behind). Returns its descriptor and
// sets path and slot (for ReleaseTemporary once it is renamed or removed), or -1 with errno set.
int CreateTemporary(const std::string& prefix, std::string* path, int* slot);
void ReleaseTemporary(int slot);
// A regular file's duration in seconds as its header gives it, 0 when unknown or unreadable (for progress).
double SoundFileSeconds(const std::string& path);
// The process's umask, read once.
mode_t CurrentUmask();

} // namespace orvo

#endif
