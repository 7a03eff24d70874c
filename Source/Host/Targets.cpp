#include "Targets.h"

#include "Formats.h"
#include "LimiterGains.h"
#include "Loudness.h"
#include "SoundFiles.h"

#include <OrvoLimiter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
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

constexpr std::int64_t PASS_FRAMES = 8192;
// The search keeps this far below the true-peak limit, for the meters of others (their oversampling filters
// read a limited output's peaks a little differently) and the trim's rounding.
constexpr double PEAK_HEADROOM_DB = 0.1;
// The search stops at a gain whose output's peak-to-loudness ratio lies this close under the allowed one (more
// limiting than needed by at most this much), and otherwise aims at the middle of that band.
constexpr double ACCEPT_BAND_DB = 0.35;
constexpr double AIM_DB = 0.15;
// The drives (dB past the gain at which the limiter starts limiting) the search tries in turn, up to the first
// that meets the ratio. The same for every target, so the loudest output an unreachable target's message names
// is one that a run with that target finds again.
constexpr double DRIVES_DB[] = {1.0, 2.0, 3.5, 5.5, 8.0, 12.0, 17.0, 24.0};
// Passes between the last drive short of the ratio and the first that meets it, towards the least gain.
constexpr int REFINE_PASSES = 3;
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

// One pass over all inputs as one stream: with gain, what LimitFile's float path would write with that gain
// before the limiter and no trim (the same frames, aligned, each file through a limiter of its own); without,
// the input itself.
LoudnessFigures MeasurePass(const std::vector<std::string>& inputs, std::optional<double> gainDb,
                            const CancelFlag* cancel)
{
    std::unique_ptr<LoudnessMeter> meter;
    int channels = 0;
    int rate = 0;
    std::vector<float> samples(PASS_FRAMES * 2);
    std::vector<float> stereo(PASS_FRAMES * 2);
    std::vector<float> limited(PASS_FRAMES * 2);
    const float gain = gainDb ? GainFactor(*gainDb) : 1.0f;
    for (const auto& path : inputs) {
        InputFile input(path);
        const SF_INFO& info = input.Info();
        if (input.IsPipe()) throw HostError(path, "a loudness target reads the input several times: not a pipe");
        if (info.channels > 2)
            throw HostError(path, "has " + std::to_string(info.channels) +
                                      " channels; only mono and stereo files can be limited");
        if (info.samplerate <= 0) throw HostError(path, "has no valid sample rate");
        if (!meter) {
            channels = info.channels;
            rate = info.samplerate;
            meter = std::make_unique<LoudnessMeter>(channels, rate);
        } else if (info.channels != channels || info.samplerate != rate) {
            throw HostError(path, "differs from the album's first file in sample rate or channels");
        }
        std::unique_ptr<LimiterInstance> limiter;
        if (gainDb) {
            limiter = std::make_unique<LimiterInstance>(rate);
            if (limiter->effect == nullptr) throw HostError(path, "the limiter could not be created");
        }
        std::int64_t framesRead = 0;
        std::int64_t skip = ORVO_LATENCY_FRAMES;
        std::int64_t tail = ORVO_LATENCY_FRAMES;
        bool done = false;
        while (!done || tail > 0) {
            if (cancel != nullptr && cancel->load() != 0) throw Interrupted();
            std::int64_t frames = 0;
            if (!done) {
                frames = input.Read(samples.data(), PASS_FRAMES);
                framesRead += frames;
                if (frames == 0) {
                    done = true;
                    input.CheckComplete(framesRead);
                }
            }
            if (!gainDb) {
                meter->Add(samples.data(), frames);
                if (done) break;
                continue;
            }
            for (std::int64_t i = 0; i < frames; ++i) {
                const float left = samples[i * channels];
                const float right = channels == 1 ? left : samples[i * channels + 1];
                stereo[2 * i] = left * gain;
                stereo[2 * i + 1] = right * gain;
            }
            // After the input, silence pushes the delayed last frames out.
            const std::int64_t silence = done ? std::min(tail, PASS_FRAMES - frames) : 0;
            std::fill(stereo.begin() + frames * 2, stereo.begin() + (frames + silence) * 2, 0.0f);
            tail -= silence;
            const std::int64_t total = frames + silence;
            for (std::int64_t at = 0; at < total; at += ORVO_MAX_BLOCK_FRAMES) {
                const std::int64_t n = std::min<std::int64_t>(ORVO_MAX_BLOCK_FRAMES, total - at);
                const std::int32_t result = Process(stereo.data() + at * 2, limited.data() + at * 2, limiter->effect,
                                                    static_cast<std::uint32_t>(n));
                if (result != RESULT_OK)
                    throw HostError(path, "the limiter refused the audio (result " + std::to_string(result) + ")");
            }
            const std::int64_t first = std::min(skip, total);
            skip -= first;
            const std::int64_t kept = total - first;
            if (channels == 1) {
                for (std::int64_t i = 0; i < kept; ++i)
                    limited[i] = limited[(first + i) * 2];
                meter->Add(limited.data(), kept);
            } else {
                meter->Add(limited.data() + first * 2, kept);
            }
        }
    }
    return meter->Figures();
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

} // namespace

std::span<const TargetPreset> TargetPresets()
{
    return PRESETS;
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
TargetPlan PlanTarget(const std::vector<std::string>& inputs, const LoudnessTarget& target, const CancelFlag* cancel)
{
    const std::string name = inputs.size() == 1 ? inputs[0] : "album";
    TargetPlan plan;
    plan.target = target;
    plan.album = inputs.size() > 1;
    const LoudnessFigures in = MeasurePass(inputs, std::nullopt, cancel);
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
    // So the search tries the fixed drives in turn, from the first that could meet the ratio (more gain raises
    // the loudness by at most as much, so the ratio falls by at most the added drive), until one meets it; then
    // regula falsi between it and the last point short of it finds a gain nearer the least. The schedule depends
    // on the measured figures only, so the same input gives the same gains.
    const double aim = allowed - AIM_DB;
    std::vector<Trial> points;
    auto measure = [&](double gain) {
        const LoudnessFigures out = MeasurePass(inputs, gain, cancel);
        ++plan.limiterPasses;
        const double tp = Db(out.truePeak);
        points.push_back({gain, out.integratedLufs, tp, tp - out.integratedLufs});
        return points.back();
    };
    Trial below{edge, 0.0, 0.0, inputRatio}; // the last point short of the ratio
    std::optional<Trial> met;
    for (const double drive : DRIVES_DB) {
        if (drive < inputRatio - allowed) continue;
        const Trial trial = measure(edge + drive);
        if (std::isfinite(trial.ratio) && trial.ratio <= allowed) {
            met = trial;
            break;
        }
        if (std::isfinite(trial.ratio)) below = trial;
    }
    // A target so far out that no drive could do it still learns what the hardest one does, for the message.
    if (points.empty()) measure(edge + DRIVES_DB[std::size(DRIVES_DB) - 1]);
    for (int pass = 0; met && met->ratio < allowed - ACCEPT_BAND_DB && pass < REFINE_PASSES; ++pass) {
        double gain = below.gainDb + (aim - below.ratio) * (met->gainDb - below.gainDb) / (met->ratio - below.ratio);
        if (!(gain > below.gainDb && gain < met->gainDb)) gain = (below.gainDb + met->gainDb) / 2.0;
        const Trial trial = measure(gain);
        if (!std::isfinite(trial.ratio)) break;
        if (trial.ratio <= allowed)
            met = trial;
        else
            below = trial;
    }
    const Trial* feasible = met ? &*met : nullptr;
    if (feasible == nullptr) {
        double best = inputRatio; // a gain alone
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
    plan.inputGainDb = feasible->gainDb;
    plan.outputTrimDb = target.loudnessLufs - feasible->loudness;
    plan.predictedLoudnessLufs = target.loudnessLufs;
    plan.predictedTruePeakDb = feasible->truePeakDb + plan.outputTrimDb;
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
