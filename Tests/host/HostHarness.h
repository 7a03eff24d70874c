// Running the real orvolimit binary on files the tests make, and the library run directly as the reference.
#ifndef ORVO_TEST_HOST_HARNESS_H
#define ORVO_TEST_HOST_HARNESS_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host_test {

// A private directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct RunOptions {
    bool asNobody = false;               // drop root to an unprivileged user first (permission tests)
    std::int64_t fileSizeLimit = -1;     // RLIMIT_FSIZE in bytes: writes beyond it fail like a full disk
    std::int64_t addressSpaceLimit = -1; // RLIMIT_AS in bytes: thread stacks and allocations beyond it fail
    int umask = -1;                      // the child's umask, -1: inherited
    std::string stdinPath;               // opened as standard input (a file or a FIFO); empty: /dev/null
    std::string stdoutPath;              // opened as standard output instead of the pipe RunResult::out reads
    std::string workDir;                 // the child's working directory; empty: inherited
    std::vector<std::string> env;        // NAME=value entries added to the child's environment
};

struct RunResult {
    int exitCode = -1; // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Starts the tool with args; the caller waits with Wait (used where the test acts while it runs).
pid_t StartTool(const std::vector<std::string>& args, const RunOptions& options, int* outFd, int* errFd);
RunResult Wait(pid_t pid, int outFd, int errFd, long* maxRssKb = nullptr);
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// The tool at work on the FIFO dir/pipe.wav, fed the first half of a 2-second 24-bit stereo WAV and then left
// stalled (the writer keeps it open), returned once dir/out holds `entries` unfinished files. args name
// dir/pipe.wav as the input and outputs in dir/out. After a failure (recorded) pid is -1.
struct StalledRun {
    pid_t pid = -1;
    int pipe = -1; // the FIFO's writing end: write the rest of source, or close it
    int outFd = -1;
    int errFd = -1;
    std::string source; // the whole file the FIFO is fed from
};
StalledRun StartStalled(const TempDir& dir, const std::vector<std::string>& args, std::size_t entries);

// True when a child can drop to the unprivileged user and still run the tool (root, tool reachable).
bool CanRunAsNobody();

constexpr int WAV16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int WAV24 = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
constexpr int WAVFLOAT = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Writes bytes to a file as they are (a hostile or foreign file, a stand-in for an output).
void WriteFile(const std::string& path, const std::string& bytes);

// Writes interleaved float samples (clipped to full scale for integer formats).
void WriteAudio(const std::string& path, int format, int channels, int rate, const std::vector<float>& samples);

struct Audio {
    SF_INFO info{};
    std::vector<std::uint8_t> samples; // the library's format: int16, packed 24-bit or float, interleaved
};

// A float sample as the 16- or 24-bit path takes it: scaled to full scale, rounded half to even, clipped.
std::int32_t RoundToPath(float x, int bits);

// Reads a whole file into one of the library's sample formats (16, 24 or 32 = float), as the host feeds it.
Audio ReadAudio(const std::string& path, int bits);

// Expands mono to the two channels the library takes, or takes the left channel back.
std::vector<std::uint8_t> ToStereo(const std::vector<std::uint8_t>& samples, int channels, int bits);
std::vector<std::uint8_t> FromStereo(const std::vector<std::uint8_t>& stereo, int channels, int bits);

// The library's own output for interleaved stereo frames, aligned and padded as orvolimit does unless raw.
std::vector<std::uint8_t> LimitDirect(const std::vector<std::uint8_t>& stereo, int bits, int rate, bool raw,
                                      bool bypass);

// Names of the entries of a directory, "." and ".." left out.
std::vector<std::string> ListDir(const std::string& path);
std::string ReadBytes(const std::string& path);
bool Exists(const std::string& path);

// Index of the first differing byte, or -1.
std::int64_t FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// Whether a tool the tests compare with is on PATH; with ORVO_REQUIRE_HOST_TOOLS a missing one is a failure.
bool HaveTool(const std::string& name);
// A shell command's standard output.
std::string Shell(const std::string& command);
// The value of "key" in a flat JSON line, as text (strings without their quotes); "<missing>" when absent.
std::string Field(const std::string& line, const std::string& key);

} // namespace host_test

#endif
