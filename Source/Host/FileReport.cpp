#include "FileReport.h"

#include <cmath>

namespace orvo {

namespace {

double DbOrNan(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : NAN;
}

} // namespace

frontend::FileReport FileReportOf(const LimitOptions& options, const LimitSummary& s)
{
    frontend::FileReport r;
    r.input = options.input;
    r.output = options.output;
    r.outputFormat = FormatName(s.outputFormat);
    r.samplePath = SamplePathName(s.path);
    r.bypass = options.bypass;
    r.latencyCompensated = !options.raw;
    r.frames = s.frames;
    r.sampleRate = s.sampleRate;
    r.channels = s.channels;
    r.durationSeconds = static_cast<double>(s.frames) / s.sampleRate;
    r.inputPeakDbfs = DbOrNan(s.inputPeak);
    r.outputPeakDbfs = DbOrNan(s.outputPeak);
    r.maxGainReductionDb = s.maxGainReductionDb;
    r.inputMeasured = s.inputLoudness.measured;
    r.inputLoudnessLufs = s.inputLoudness.integratedLufs;
    r.inputLoudnessRangeLu = s.inputLoudness.rangeLu;
    r.inputTruePeakDbtp = DbOrNan(s.inputLoudness.truePeak);
    r.outputMeasured = s.outputLoudness.measured;
    r.outputLoudnessLufs = s.outputLoudness.integratedLufs;
    r.outputLoudnessRangeLu = s.outputLoudness.rangeLu;
    r.outputTruePeakDbtp = DbOrNan(s.outputLoudness.truePeak);
    r.clippedSamples = s.clippedSamples;
    r.clampedSamples = s.clampedSamples;
    r.metadataDropped = s.metadataDropped;
    r.warnings = s.warnings;
    r.elapsedSeconds = s.elapsedSeconds;
    // Not finite (null) for a run too short to time.
    r.speedXRealtime = r.durationSeconds / s.elapsedSeconds;
    return r;
}

void AddTargetPlan(frontend::FileReport& report, const TargetPlan& plan)
{
    report.targeted = true;
    report.targetLoudnessLufs = plan.target.loudnessLufs;
    report.maxTruePeakDbtp = plan.target.maxTruePeakDb;
    report.album = plan.album;
    report.inputGainDb = plan.inputGainDb;
    report.outputTrimDb = plan.outputTrimDb;
    report.limiterPasses = plan.limiterPasses;
}

frontend::ErrorReport ErrorReportOf(const HostError& error)
{
    frontend::ErrorReport report;
    report.error = error.reason;
    report.file = error.file;
    if (const auto* unreachable = dynamic_cast<const UnreachableTarget*>(&error)) {
        report.unreachable = true;
        report.closestLufs = unreachable->closestLufs;
    }
    return report;
}

} // namespace orvo
