// The file-limiting job behind orvolimit, kept apart from argument parsing so that tests, fuzzers and
// benchmarks can run it directly. It drives the library only through OrvoLimiter.h, as an audio engine would.
#ifndef ORVO_HOST_CORE_H
#define ORVO_HOST_CORE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo {

class ThreadBudget;

// Asks a job to stop when non-zero. Any thread may set it, and so may a signal handler: it is lock-free.
using CancelFlag = std::atomic<int>;
static_assert(CancelFlag::is_always_lock_free, "a signal handler must be able to set the cancel flag");

// Exit statuses of the command-line tool.
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_FILE_ERROR = 2;
// Written, but the output's true peak is above the limit the run was given.
inline constexpr int EXIT_TRUE_PEAK = 3;
// A --target-loudness the limiter cannot reach within the true-peak limit: nothing was written.
inline constexpr int EXIT_UNREACHABLE = 4;

// Which of the library's sample formats carries the audio. Auto picks it from the input's sample format.
enum class SamplePath { Auto, Int16, Int24, Float };

struct LoudnessReport {
    bool measured = false;
    double integratedLufs = 0.0; // -inf when silent or shorter than 400 ms
    double rangeLu = 0.0;
    double samplePeak = 0.0; // linear
    double truePeak = 0.0;   // linear
};

struct LimitSummary;

struct LimitOptions {
    std::string input;
    std::string output;
    SamplePath path = SamplePath::Auto;
    bool raw = false;          // keep the library's delay instead of aligning the output with the input
    bool bypass = false;       // run the instance bypassed (A/B comparison)
    bool force = false;        // replace an existing output
    int container = 0;         // libsndfile major format of the output; 0 = from OUTPUT's extension, else the input's
    int sampleFormat = 0;      // libsndfile subtype of the output; 0 = the input's where the container allows it
    double quality = 0.9;      // lossy outputs (MP3, Vorbis, Opus): 0 smallest to 1 best
    bool meter = true;         // loudness and true peak of input and output (meter/Meter.h)
    std::string trace;         // CSV of peaks and gain reduction per 10 ms; empty: none
    bool keepEnvelope = false; // fill LimitSummary::envelope (for a plot)
    // Reading, limiting, metering and writing overlap on threads taken from the run's ThreadBudget, as many as it has
    // free; false runs them one after the other on the calling thread (the same audio and figures, whatever the
    // threads).
    bool threads = true;
    // A gain before the limiter and a trim after it, in dB, on the float path only (the integer paths clamp);
    // 0 leaves the samples as they are.
    double inputGainDb = 0.0;
    double outputTrimDb = 0.0;
    // Called with the finished run's figures before the output is renamed into place; a throw fails the file.
    std::function<void(const LimitSummary&)> verify;
    // Called once the audio is written and the threads the job took are given back, before the output is flushed
    // to its disk and renamed into place: a batch starts its next file while this one waits for the disk.
    std::function<void()> limited;
    // The input's figures when a pass before measured them: the input is not metered again.
    LoudnessReport knownInput;
};

// One stretch of the output with its input: linear peaks per channel (mono: both the same) and the gain reduction
// in dB (NAN where the input was too quiet to show the gain).
struct EnvelopeColumn {
    std::int64_t firstFrame = 0;
    std::int64_t frames = 0;
    float inputPeak[2] = {0.0f, 0.0f};
    float outputPeak[2] = {0.0f, 0.0f};
    float gainReductionDb = 0.0f;
};

struct LimitSummary {
    std::int64_t frames = 0;
    int sampleRate = 0;
    int channels = 0;
    SamplePath path = SamplePath::Auto; // the path that ran
    int outputFormat = 0;               // libsndfile format of the written file
    double inputPeak = 0.0;             // linear, full scale 1.0
    double outputPeak = 0.0;
    // How far the gain the limiter applied fell below the gain it gives quiet audio (its input gain), at most;
    // 0 when bypassed. A run with 0 dB here still raised the audio by the input gain.
    double maxGainReductionDb = 0.0;
    LoudnessReport inputLoudness;
    LoudnessReport outputLoudness;
    std::int64_t clippedSamples = 0;          // output samples at (or clipped to) full scale of the output's format
    std::int64_t clampedSamples = 0;          // output samples the library held at its integer clamp (+-0.99)
    int outputIntegerBits = 0;                // 0: the output holds floats or a compressed format
    std::vector<std::string> metadataDropped; // what the output's container could not take
    std::vector<EnvelopeColumn> envelope;     // with keepEnvelope
    double elapsedSeconds = 0.0;
    std::vector<std::string> warnings; // for stderr: the run went ahead, but not quite as named
};

// Reported after each block with the input frames read, their total (-1 when the input cannot tell its length)
// and the sample rate.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total, int sampleRate)>;

// A failure the user can act on; what() is "<file>: <reason>".
struct HostError : std::runtime_error {
    HostError(const std::string& fileName, const std::string& why)
        : std::runtime_error(fileName + ": " + why), file(fileName), reason(why)
    {
    }
    std::string file;
    std::string reason;
};

// Thrown when the cancel flag became non-zero during the job; the temporary output has been removed by then.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Limits options.input into options.output: one file job, callable from any thread (jobs share nothing but the
// table of unfinished temporary files that RemoveUnfinishedOutputs empties, and the budget). Memory use does not
// depend on the file's length. Throws HostError or Interrupted; on any throw no file output has been created and
// an existing one is unchanged (a device, FIFO or standard output may have received part of the audio). "-" names
// standard input or output.
//
// Threads: the job runs on the calling thread, which counts as holding a CPU of its own, and takes from budget
// one more thread for each further stage of its pipeline (reader, limiter, meter, writer) while the budget has CPUs
// free and the system lets threads start; with none the stages run one after the other on the calling thread. A short
// regular file takes no stage threads (starting them would cost more than they save). The audio and every figure are
// the same, bit for bit, however many threads the job got. budget null: a budget of the process's CPUs
// (ThreadBudget::AvailableCpus) for this job alone. The pipe reader of an input that is not a regular file
// (SoundFiles.h) is a thread of the input's own, mostly asleep, and not counted.
//
// cancel is read after every block and while a stage waits (every tenth of a second).
LimitSummary LimitFile(const LimitOptions& options, const CancelFlag* cancel = nullptr,
                       const ProgressCallback& progress = {}, ThreadBudget* budget = nullptr);

// Writes a few seconds of loud stereo 48 kHz 24-bit drums and bass with hot transients to path, safely
// (temporary file renamed into place). Refuses an existing path unless force.
void MakeDemo(const std::string& path, bool force);

// The linear factor that LimitOptions::inputGainDb and outputTrimDb become.
float GainFactor(double db);

// Names for messages and the summary.
const char* SamplePathName(SamplePath path);
std::string FormatName(int format);

// Parses a container name (wav, flac, opus, ...) or a sample-format name (16, 24, float, ...); 0 when unknown.
// A container's value may carry the encoding it implies (opus: Ogg with Opus).
int ContainerFromName(const std::string& name);
int SampleFormatFromName(const std::string& name);

} // namespace orvo

#endif
