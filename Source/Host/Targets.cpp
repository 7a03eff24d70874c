#include "Targets.h"

#include "Formats.h"
#include "LimiterGains.h"
#include "Loudness.h"
#include "SoundFiles.h"
#include "ThreadBudget.h"
#include "meter/Meter.h"

#include <OrvoLimiter.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvo {

namespace {

constexpr TargetPreset PRESETS[] = {
    {"streaming", -14.0, -1.0, "music streaming services"},
    {"podcast", -16.0, -1.5, "spoken word and podcasts"},
    {"ebu-r128", -23.0, -1.0, "broadcast, EBU R 128"},
    {"atsc-a85", -24.0, -2.0, "broadcast, ATSC A/85"},
};

// A pass reads this many frames a step; the limiters take them on a few thousand at a time, so that what a
// limiter writes is still in the cache when its meter reads it.
constexpr std::int64_t CHUNK_FRAMES = 65536;
constexpr std::int64_t SUB_FRAMES = 4096;
// Chunks a pass holds at once, so that its stages run apart by up to this many without waiting on each other.
constexpr int RING_CHUNKS = 4;
// The gains one limiter pass tries side by side, each on a limiter of its own fed from the same reading. Fixed,
// not taken from the CPUs there are, so that the search and its result are the same on any machine.
constexpr int GAINS_PER_PASS = 4;
// The search keeps this far below the true-peak limit, for the meters of others (their oversampling filters
// read a limited output's peaks a little differently) and the trim's rounding.
constexpr double PEAK_HEADROOM_DB = 0.1;
// The search stops at a gain whose output's peak-to-loudness ratio lies this close under the allowed one (more
// limiting than needed by at most this much), and otherwise aims at the middle of that band.
constexpr double ACCEPT_BAND_DB = 0.35;
constexpr double AIM_DB = 0.15;
// The drives (dB past the gain at which the limiter starts limiting) the search tries in order, up to the first
// that meets the ratio. The same for every target, so the loudest output an unreachable target's message names
// is one that a run with that target finds again.
constexpr double DRIVES_DB[] = {1.0, 2.0, 3.5, 5.5, 8.0, 12.0, 17.0, 24.0};
// Passes between the last drive short of the ratio and the first that meets it, towards the least gain.
constexpr int REFINE_PASSES = 2;
// Refining gains closer than this to one already in the pass are not tried twice.
constexpr double SAME_GAIN_DB = 0.005;
// The largest gain at which the limiter surely stays at rest sits this far under its ceiling.
constexpr double LINEAR_EDGE_MARGIN_DB = 0.01;

double Db(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

struct LimiterInstance {
    explicit LimiterInstance(int rate) : effect(InitEffect(32, 2, 1, static_cast<std::uint32_t>(rate))) {}
    ~LimiterInstance() { Deallocate(effect); }
    LimiterInstance(const LimiterInstance&) = delete;
    LimiterInstance& operator=(const LimiterInstance&) = delete;
    LimiterEffect* effect;
};

// One step's reading: up to CHUNK_FRAMES frames of a file, the last of it when `last`.
struct Chunk {
    std::vector<float> samples = std::vector<float>(CHUNK_FRAMES * 2);
    std::int64_t frames = 0;
    bool last = false;
};

// One gain of a limiter pass: what LimitFile's float path would write with that gain before the limiter and no
// trim (the same frames, aligned, each file through a limiter of its own), a chunk behind the reading, and
// metered a chunk behind that.
struct Candidate {
    float gain = 1.0f;
    std::unique_ptr<LimiterInstance> limiter;
    std::int64_t skip = 0; // the limiter's delay still to drop at the file's start
    std::vector<float> scratch = std::vector<float>(SUB_FRAMES * 2);
    // The output of the last RING_CHUNKS chunks, each in the slot of its chunk: frames from first, interleaved
    // with the file's channel count.
    std::vector<float> out[RING_CHUNKS];
    std::int64_t first[RING_CHUNKS] = {};
    std::int64_t frames[RING_CHUNKS] = {};
    Candidate()
    {
        for (auto& slot : out)
            slot.resize((CHUNK_FRAMES + ORVO_LATENCY_FRAMES) * 2);
    }
};

void LimitChunk(Candidate& c, const Chunk& chunk, int slot, int channels, const std::string& path)
{
    // After the file, silence pushes the delayed last frames out.
    const std::int64_t total = chunk.frames + (chunk.last ? ORVO_LATENCY_FRAMES : 0);
    float* out = c.out[slot].data();
    for (std::int64_t at = 0; at < total; at += SUB_FRAMES) {
        const std::int64_t n = std::min(SUB_FRAMES, total - at);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t frame = at + i;
            if (frame < chunk.frames) {
                const float left = chunk.samples[frame * channels];
                const float right = channels == 1 ? left : chunk.samples[frame * channels + 1];
                c.scratch[2 * i] = left * c.gain;
                c.scratch[2 * i + 1] = right * c.gain;
            } else {
                c.scratch[2 * i] = 0.0f;
                c.scratch[2 * i + 1] = 0.0f;
            }
        }
        for (std::int64_t done = 0; done < n; done += ORVO_MAX_BLOCK_FRAMES) {
            const std::int64_t block = std::min<std::int64_t>(ORVO_MAX_BLOCK_FRAMES, n - done);
            const std::int32_t result = Process(c.scratch.data() + done * 2, out + (at + done) * 2, c.limiter->effect,
                                                static_cast<std::uint32_t>(block));
            if (result != RESULT_OK)
                throw HostError(path, "the limiter refused the audio (result " + std::to_string(result) + ")");
        }
    }
    const std::int64_t first = std::min(c.skip, total);
    c.skip -= first;
    c.frames[slot] = total - first;
    c.first[slot] = first;
    if (channels == 1) {
        for (std::int64_t i = 0; i < total - first; ++i)
            out[i] = out[(first + i) * 2];
        c.first[slot] = 0;
    }
}

// A pass as a pipeline over a ring of RING_CHUNKS chunks: the reader (stage 0, on the calling thread) and the
// work items (stages 1 to n), each taking the chunks in order, each from the stages in its `from` (0: the
// reader). A stage takes chunk c once each of its sources has finished it, and reuses the slot of chunk
// c - RING_CHUNKS once each stage that takes from it has finished that one. Item i runs on thread (i + 1) %
// threads, thread 0 the caller, the others taken from budget while it has CPUs free (at most one per item); each
// thread takes its stages chunk by chunk, in stage order, which cannot deadlock (whatever the least unfinished
// stage of the least chunk waits for is finished). Which thread runs a stage changes nothing in what it
// computes: every stage's state is its own. Rethrows the first failure (the reader's first) once all threads
// have stopped.
class Pipeline {
  public:
    // read(c) reads chunk c and says whether it was the last; work(item, c) does item's part of chunk c.
    Pipeline(std::vector<std::vector<int>> from, std::function<bool(std::int64_t)> read,
             std::function<void(int, std::int64_t)> work)
        : from_(std::move(from)), read_(std::move(read)), work_(std::move(work)), done_(from_.size() + 1),
          takers_(from_.size() + 1)
    {
        for (std::size_t i = 0; i < from_.size(); ++i) {
            for (const int source : from_[i])
                takers_[static_cast<std::size_t>(source)].push_back(static_cast<int>(i) + 1);
        }
    }

    void Run(ThreadBudget& budget)
    {
        const int items = static_cast<int>(from_.size());
        ThreadBudget::Claim claim = budget.TakeFree(items);
        // Threads that cannot be started (a process or memory limit) leave the items on fewer: the same figures.
        ThreadBudget::Crew crew = budget.Ready(claim.Count());
        claim.Keep(crew.Count());
        const int threads = 1 + crew.Count();
        std::vector<std::vector<int>> stages(static_cast<std::size_t>(threads));
        stages[0].push_back(0);
        for (int i = 0; i < items; ++i)
            stages[static_cast<std::size_t>((i + 1) % threads)].push_back(i + 1);
        std::vector<ThreadBudget::Task> tasks;
        try {
            tasks.reserve(static_cast<std::size_t>(threads - 1)); // a started task is always waited for
            for (int t = 1; t < threads; ++t)
                tasks.push_back(crew.Start([this, &stages, t] { Drive(stages[t]); }));
        } catch (...) {
            // The threads that did start see the failure and stop.
            Fail();
        }
        Drive(stages[0]);
        for (auto& task : tasks)
            task.Wait();
        if (error_) std::rethrow_exception(error_);
    }

  private:
    // Waits until stage has finished chunk `count - 1`; false when the pass failed meanwhile.
    bool WaitFor(int stage, std::int64_t count)
    {
        std::atomic<std::int64_t>& done = done_[static_cast<std::size_t>(stage)];
        for (std::int64_t now = done.load(); now < count; now = done.load()) {
            if (failed_.load()) return false;
            done.wait(now);
        }
        return !failed_.load();
    }

    void Fail()
    {
        {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
        failed_ = true;
        // Wakes every wait, which then sees the failure.
        for (auto& done : done_) {
            done.store(std::numeric_limits<std::int64_t>::max());
            done.notify_all();
        }
    }

    void Drive(const std::vector<int>& stages)
    {
        try {
            for (std::int64_t c = 0;; ++c) {
                bool more = false;
                for (const int stage : stages) {
                    const std::int64_t last = last_.load();
                    if (last >= 0 && c > last) continue;
                    if (stage > 0 && !WaitFor(0, c + 1)) return;
                    if (stage > 0) {
                        for (const int source : from_[static_cast<std::size_t>(stage - 1)])
                            if (!WaitFor(source, c + 1)) return;
                    }
                    for (const int taker : takers_[static_cast<std::size_t>(stage)])
                        if (!WaitFor(taker, c - RING_CHUNKS + 1)) return;
                    if (stage == 0) {
                        if (read_(c)) last_ = c;
                    } else {
                        work_(stage - 1, c);
                    }
                    done_[static_cast<std::size_t>(stage)].store(c + 1);
                    done_[static_cast<std::size_t>(stage)].notify_all();
                    if (last_.load() != c) more = true;
                }
                if (!more) return;
            }
        } catch (...) {
            Fail();
        }
    }

    std::vector<std::vector<int>> from_;
    std::function<bool(std::int64_t)> read_;
    std::function<void(int, std::int64_t)> work_;
    std::vector<std::atomic<std::int64_t>> done_; // chunks each stage has finished
    std::vector<std::vector<int>> takers_;        // the stages that take from each one
    std::atomic<std::int64_t> last_{-1};          // the last chunk, once read
    std::atomic<bool> failed_{false};
    std::mutex errorMutex_;
    std::exception_ptr error_;
};

struct PassContext {
    const std::vector<std::string>& inputs;
    const CancelFlag* cancel;
    ThreadBudget& budget;
    const PlanProgressCallback& progress;
    PlanProgress where;
};

// Opens one of the pass's inputs and checks it against the album's first.
void OpenPassInput(InputFile& input, int& channels, int& rate)
{
    const SF_INFO& info = input.Info();
    const std::string& path = input.Path();
    if (input.IsPipe()) throw HostError(path, "a loudness target reads the input several times: not a pipe");
    if (info.channels > 2)
        throw HostError(path, "has " + std::to_string(info.channels) +
                                  " channels; only mono and stereo files can be limited");
    if (info.samplerate <= 0) throw HostError(path, "has no valid sample rate");
    if (channels == 0) {
        channels = info.channels;
        rate = info.samplerate;
    } else if (info.channels != channels || info.samplerate != rate) {
        throw HostError(path, "differs from the album's first file in sample rate or channels");
    }
}

// Reads the next chunk of input (whole, unless the file ends in it) and reports how far the pass is.
void ReadChunk(InputFile& input, Chunk& chunk, std::int64_t& framesRead, PassContext& pass)
{
    if (pass.cancel != nullptr && pass.cancel->load() != 0) throw Interrupted();
    const int channels = input.Info().channels;
    chunk.frames = 0;
    chunk.last = false;
    while (chunk.frames < CHUNK_FRAMES) {
        const std::int64_t n = input.Read(chunk.samples.data() + chunk.frames * channels, CHUNK_FRAMES - chunk.frames);
        if (n == 0) {
            chunk.last = true;
            input.CheckComplete(framesRead + chunk.frames);
            break;
        }
        chunk.frames += n;
    }
    framesRead += chunk.frames;
    if (pass.progress) {
        pass.where.done = framesRead;
        pass.where.total = input.DeclaredFrames();
        pass.where.sampleRate = input.Info().samplerate;
        pass.progress(pass.where);
    }
}

// The pass that meters the inputs as one stream, the meter behind the reading.
LoudnessFigures MeterPass(PassContext& pass)
{
    std::unique_ptr<LoudnessMeter> meter;
    int channels = 0;
    int rate = 0;
    std::vector<Chunk> chunks(RING_CHUNKS);
    pass.where.pass = 1;
    pass.where.gains = 0;
    pass.where.files = static_cast<int>(pass.inputs.size());
    for (std::size_t file = 0; file < pass.inputs.size(); ++file) {
        InputFile input(pass.inputs[file]);
        OpenPassInput(input, channels, rate);
        if (!meter) meter = std::make_unique<LoudnessMeter>(channels, rate);
        pass.where.file = static_cast<int>(file);
        std::int64_t framesRead = 0;
        Pipeline pipeline(
            {{0}},
            [&](std::int64_t c) {
                Chunk& chunk = chunks[c % RING_CHUNKS];
                ReadChunk(input, chunk, framesRead, pass);
                return chunk.last;
            },
            [&](int, std::int64_t c) {
                const Chunk& chunk = chunks[c % RING_CHUNKS];
                meter->Add(chunk.samples.data(), chunk.frames);
            });
        pipeline.Run(pass.budget);
    }
    return meter->Figures();
}

// One limiter pass at each of gainsDb (dB before the limiter) over the inputs as one stream. Its stages: the
// reader, a limiter per gain, then a meter per pair of gains (two streams of one meter, their channels its lanes).
std::vector<meter::Figures> LimiterPass(PassContext& pass, const std::vector<double>& gainsDb)
{
    const int count = static_cast<int>(gainsDb.size());
    const int meters = (count + 1) / 2;
    std::vector<Candidate> candidates(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        candidates[k].gain = GainFactor(gainsDb[k]);
    std::vector<std::unique_ptr<meter::Meter>> outputMeters;
    std::vector<std::vector<int>> from;
    for (int k = 0; k < count; ++k)
        from.push_back({0});
    for (int m = 0; m < meters; ++m) {
        from.push_back({1 + 2 * m});
        if (2 * m + 1 < count) from.back().push_back(2 + 2 * m);
    }
    int channels = 0;
    int rate = 0;
    std::vector<Chunk> chunks(RING_CHUNKS);
    ++pass.where.pass;
    pass.where.gains = count;
    for (std::size_t file = 0; file < pass.inputs.size(); ++file) {
        InputFile input(pass.inputs[file]);
        OpenPassInput(input, channels, rate);
        const std::string& path = input.Path();
        if (outputMeters.empty()) {
            for (int m = 0; m < meters; ++m)
                outputMeters.push_back(std::make_unique<meter::Meter>(std::min(2, count - 2 * m), channels, rate));
        }
        for (auto& c : candidates) {
            c.limiter = std::make_unique<LimiterInstance>(rate);
            if (c.limiter->effect == nullptr) throw HostError(path, "the limiter could not be created");
            c.skip = ORVO_LATENCY_FRAMES;
        }
        pass.where.file = static_cast<int>(file);
        std::int64_t framesRead = 0;
        Pipeline pipeline(
            from,
            [&](std::int64_t c) {
                Chunk& chunk = chunks[c % RING_CHUNKS];
                ReadChunk(input, chunk, framesRead, pass);
                return chunk.last;
            },
            [&](int item, std::int64_t c) {
                const int slot = static_cast<int>(c % RING_CHUNKS);
                if (item < count) {
                    LimitChunk(candidates[item], chunks[slot], slot, channels, path);
                    return;
                }
                const int m = item - count;
                for (int s = 0; s < 2 && 2 * m + s < count; ++s) {
                    const Candidate& k = candidates[2 * m + s];
                    outputMeters[m]->Add(s, k.out[slot].data() + k.first[slot] * channels, k.frames[slot]);
                }
            });
        pipeline.Run(pass.budget);
    }
    std::vector<meter::Figures> figures;
    for (int k = 0; k < count; ++k)
        figures.push_back(outputMeters[k / 2]->Result(k % 2));
    return figures;
}

struct Trial {
    double gainDb;
    double loudness;
    double truePeakDb;
    double ratio; // true peak less loudness, dB
};

std::string Signed(double db)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%+.2f", db);
    return text;
}

std::string Lufs(double lufs)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f LUFS", lufs);
    return text;
}

// A refining pass's gains between below and met, ascending: regula falsi's towards aim (the middle of the bracket
// when it falls outside) and the bracket's quarters.
std::vector<double> RefiningGains(const Trial& below, const Trial& met, double aim)
{
    const double span = met.gainDb - below.gainDb;
    double secant = below.gainDb + (aim - below.ratio) * span / (met.ratio - below.ratio);
    if (!(secant > below.gainDb && secant < met.gainDb)) secant = below.gainDb + span / 2.0;
    std::vector<double> gains = {secant};
    for (const double quarter : {0.25, 0.5, 0.75}) {
        const double gain = below.gainDb + quarter * span;
        if (std::fabs(gain - secant) > SAME_GAIN_DB) gains.push_back(gain);
    }
    std::sort(gains.begin(), gains.end());
    return gains;
}

// No gain tried met the ratio: names the loudest output within the limit of those found (a gain alone included).
[[noreturn]] void ThrowUnreachable(const std::string& name, const LoudnessTarget& target, double allowed,
                                   double inputRatio, const std::vector<Trial>& points)
{
    double best = inputRatio;
    for (const auto& point : points)
        best = std::min(best, point.ratio);
    const double closest =
        std::isfinite(best) ? std::floor((allowed + target.loudnessLufs - best) * 10.0) / 10.0 : -HUGE_VAL;
    char text[256];
    std::snprintf(text, sizeof(text),
                  "cannot reach %.1f LUFS with its true peak at most %.1f dBTP: the loudest the limiter reaches "
                  "within that limit is %.1f LUFS",
                  target.loudnessLufs, target.maxTruePeakDb, closest);
    throw UnreachableTarget(name, text, closest);
}

} // namespace

std::span<const TargetPreset> TargetPresets()
{
    return PRESETS;
}

std::string PlanProgressText(const PlanProgress& where)
{
    std::string text = where.gains == 0 ? "target: metering the input"
                                        : "target: limiter pass " + std::to_string(where.pass - 1) + " (" +
                                              std::to_string(where.gains) + (where.gains == 1 ? " gain)" : " gains)");
    if (where.files > 1) text += ", file " + std::to_string(where.file + 1) + " of " + std::to_string(where.files);
    if (where.total > 0) {
        char percent[16];
        std::snprintf(percent, sizeof(percent), "  %3d%%", static_cast<int>(100 * where.done / where.total));
        text += percent;
    }
    return text;
}

const TargetPreset* FindTargetPreset(const std::string& name)
{
    for (const auto& preset : PRESETS) {
        if (name == preset.name) return &preset;
    }
    return nullptr;
}

// The output is the limiter's output y (at gain g before it) times the trim t, so its loudness is L(y) + t and its
// true peak TP(y) + t: the trim that meets the loudness is target - L(y), and it keeps the peak within the limit
// exactly when TP(y) - L(y), the peak-to-loudness ratio, is at most the limit less the target. Raising g makes the
// limiter squeeze the peaks and lowers that ratio; the search wants the least g that lowers it enough. Where the
// input's own ratio is low enough, the limiter is not needed and the gain alone keeps below its threshold.
TargetPlan PlanTarget(const std::vector<std::string>& inputs, const LoudnessTarget& target, const CancelFlag* cancel,
                      ThreadBudget* budget, const PlanProgressCallback& progress)
{
    const std::string name = inputs.size() == 1 ? inputs[0] : "album";
    TargetPlan plan;
    plan.target = target;
    plan.album = inputs.size() > 1;
    std::optional<ThreadBudget> own;
    ThreadBudget::Claim caller;
    if (budget == nullptr) {
        budget = &own.emplace(ThreadBudget::AvailableCpus());
        caller = budget->Take(1);
    }
    PassContext pass{inputs, cancel, *budget, progress, {}};
    const LoudnessFigures in = MeterPass(pass);
    if (!std::isfinite(in.integratedLufs))
        throw UnreachableTarget(name,
                                "has no integrated loudness (silent, or shorter than 400 ms): no gain reaches " +
                                    Lufs(target.loudnessLufs),
                                -HUGE_VAL);
    plan.inputLoudnessLufs = in.integratedLufs;
    plan.input = {true, in.integratedLufs, in.rangeLu, in.samplePeak, in.truePeak};
    plan.inputTruePeakDb = Db(in.truePeak);
    const double allowed = target.maxTruePeakDb - PEAK_HEADROOM_DB - target.loudnessLufs;
    const double idleDb = Db(IdleGain());
    // Below the ceiling the limiter stays idle, so up to there the gain before it is linear.
    const double edge = CEILING_DBFS - Db(in.samplePeak) - idleDb - LINEAR_EDGE_MARGIN_DB;
    const double inputRatio = plan.inputTruePeakDb - in.integratedLufs;

    if (inputRatio <= allowed) {
        const double total = target.loudnessLufs - in.integratedLufs - idleDb;
        plan.inputGainDb = std::min(total, edge);
        plan.outputTrimDb = total - plan.inputGainDb;
        plan.predictedLoudnessLufs = target.loudnessLufs;
        plan.predictedTruePeakDb = plan.inputTruePeakDb + idleDb + total;
        return plan;
    }

    // The ratio falls as the gain rises while the limiter squeezes the peaks, but not steadily: the transients
    // that pass before its attack grow with the drive, so it wanders and may rise again before it falls further.
    // So the search takes the fixed drives in order, from the first that could meet the ratio (more gain raises
    // the loudness by at most as much, so the ratio falls by at most the added drive), up to the first that meets
    // it, GAINS_PER_PASS of them a pass; then passes of gains between it and the last drive short of it (regula
    // falsi's and the quarters) find one nearer the least. The gains depend on the measured figures only, so the
    // same input gives the same gains.
    const double aim = allowed - AIM_DB;
    std::vector<Trial> points;
    auto measure = [&](const std::vector<double>& gains) {
        const std::vector<meter::Figures> figures = LimiterPass(pass, gains);
        ++plan.limiterPasses;
        std::vector<Trial> trials;
        for (std::size_t k = 0; k < gains.size(); ++k) {
            const double tp = Db(figures[k].truePeak);
            trials.push_back({gains[k], figures[k].integratedLufs, tp, tp - figures[k].integratedLufs});
        }
        points.insert(points.end(), trials.begin(), trials.end());
        return trials;
    };
    std::vector<double> drives;
    for (const double drive : DRIVES_DB) {
        if (drive >= inputRatio - allowed) drives.push_back(edge + drive);
    }
    Trial below{edge, 0.0, 0.0, inputRatio}; // the last point short of the ratio
    std::optional<Trial> met;
    for (std::size_t from = 0; from < drives.size() && !met; from += GAINS_PER_PASS) {
        const std::size_t to = std::min(drives.size(), from + GAINS_PER_PASS);
        for (const Trial& trial : measure({drives.begin() + from, drives.begin() + to})) {
            if (std::isfinite(trial.ratio) && trial.ratio <= allowed) {
                met = trial;
                break;
            }
            if (std::isfinite(trial.ratio)) below = trial;
        }
    }
    // A target so far out that no drive could do it still learns what the hardest one does, for the message.
    if (drives.empty()) measure({edge + DRIVES_DB[std::size(DRIVES_DB) - 1]});
    for (int round = 0; met && met->ratio < allowed - ACCEPT_BAND_DB && round < REFINE_PASSES; ++round) {
        // The least gain that meets the ratio is the new upper end; the greatest short of it under that, the lower.
        std::optional<Trial> shortOf;
        std::optional<Trial> meets;
        for (const Trial& trial : measure(RefiningGains(below, *met, aim))) {
            if (!std::isfinite(trial.ratio)) continue;
            if (trial.ratio <= allowed) {
                meets = trial;
                break;
            }
            shortOf = trial;
        }
        if (shortOf) below = *shortOf;
        if (meets) met = meets;
    }
    if (!met) ThrowUnreachable(name, target, allowed, inputRatio, points);
    plan.inputGainDb = met->gainDb;
    plan.outputTrimDb = target.loudnessLufs - met->loudness;
    plan.predictedLoudnessLufs = target.loudnessLufs;
    plan.predictedTruePeakDb = met->truePeakDb + plan.outputTrimDb;
    return plan;
}

void ApplyTargetPlan(const TargetPlan& plan, LimitOptions& options)
{
    options.path = SamplePath::Float;
    options.meter = true;
    options.inputGainDb = plan.inputGainDb;
    options.outputTrimDb = plan.outputTrimDb;
    // One file's input was metered by the plan's first pass; an album's files each still need their own figures.
    if (!plan.album) options.knownInput = plan.input;
    options.verify = [plan, output = options.output](const LimitSummary& summary) {
        if (IsLossy(summary.outputFormat))
            throw HostError(output, "a lossy encoder moves the true peak after the limiter: a loudness target "
                                    "needs a PCM or float output");
        const LoudnessReport& out = summary.outputLoudness;
        if (!out.measured) throw HostError(output, "its loudness could not be measured to check the target");
        const double tp = Db(out.truePeak);
        const double loudness = out.integratedLufs;
        const bool loudnessOk = plan.album || std::fabs(loudness - plan.target.loudnessLufs) <= TARGET_TOLERANCE_LU;
        if (loudnessOk && tp <= plan.target.maxTruePeakDb) return;
        char text[256];
        std::snprintf(text, sizeof(text),
                      "came out at %.2f LUFS with its true peak at %.2f dBTP, off the target of %.1f LUFS and at "
                      "most %.1f dBTP; not written",
                      loudness, tp, plan.target.loudnessLufs, plan.target.maxTruePeakDb);
        throw HostError(output, text);
    };
}

std::string TargetSummaryLines(const TargetPlan& plan)
{
    char text[512];
    std::snprintf(text, sizeof(text),
                  "  target          %.1f LUFS%s, true peak at most %.1f dBTP\n"
                  "  target gain     %s dB before the limiter, %s dB after it (%d limiter pass%s to find them)\n",
                  plan.target.loudnessLufs, plan.album ? " for the album" : "", plan.target.maxTruePeakDb,
                  Signed(plan.inputGainDb).c_str(), Signed(plan.outputTrimDb).c_str(), plan.limiterPasses,
                  plan.limiterPasses == 1 ? "" : "es");
    return text;
}

} // namespace orvo
