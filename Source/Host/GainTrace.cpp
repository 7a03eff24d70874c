#include "GainTrace.h"

#include "HostCore.h"
#include "TextFiles.h"

#include <OrvoFrontEnd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace orvo {

namespace {

// Below -40 dBFS integer rounding of the output would show as gain, so quieter input samples say nothing about
// the gain.
constexpr float GAIN_FLOOR = 0.01f;

// Four floats the compiler keeps in one vector register where the processor has them (GCC and Clang).
using Lanes = float __attribute__((vector_size(16)));

// The larger of each lane, a where b is not larger (a NaN in b is never taken).
Lanes Larger(Lanes a, Lanes b)
{
    return a < b ? b : a;
}

void WriteDb(std::string& line, double linear)
{
    char text[32];
    if (linear > 0.0)
        std::snprintf(text, sizeof(text), "%.2f", 20.0 * std::log10(linear));
    else
        std::snprintf(text, sizeof(text), "-inf");
    line += text;
}

} // namespace

GainTrace::GainTrace(int sampleRate, double idleGain, bool measured, const std::string& csvPath, bool keepEnvelope,
                     bool force)
    : sampleRate_(sampleRate), windowFrames_(std::max<std::int64_t>(1, (sampleRate + 50) / 100)),
      idleGain_(static_cast<float>(idleGain)), measured_(measured), keepEnvelope_(keepEnvelope), csvPath_(csvPath)
{
    if (!csvPath_.empty()) {
        csvFile_ = std::make_unique<SideFile>(csvPath_, nullptr, force);
        csv_ = csvFile_->Stream();
        if (std::fputs("time_s,input_peak_dbfs,output_peak_dbfs,gain_reduction_db\n", csv_) < 0)
            throw HostError(csvPath_, std::strerror(errno));
    }
}

// An unfinished CSV is removed by its SideFile.
GainTrace::~GainTrace() = default;

void GainTrace::Add(const float* inputLevels, const float* outputLevels, std::int64_t frames)
{
    while (frames > 0) {
        const std::int64_t n = std::min(frames, windowFrames_ - window_.frames);
        // Four lanes (left and right of two frames) in one vector, two vectors at a time on chains of their own so
        // that neither waits on the other's comparisons, joined at the end: the peaks and the largest input /
        // output ratio are maxima, the same whatever the order.
        const Lanes floor = {GAIN_FLOOR, GAIN_FLOOR, GAIN_FLOOR, GAIN_FLOOR};
        const Lanes zero = {};
        Lanes inPeak = {window_.inputPeak[0], window_.inputPeak[1], window_.inputPeak[0], window_.inputPeak[1]};
        Lanes outPeak = {window_.outputPeak[0], window_.outputPeak[1], window_.outputPeak[0], window_.outputPeak[1]};
        Lanes ratio = {windowRatio_, windowRatio_, windowRatio_, windowRatio_};
        Lanes inPeak2 = inPeak;
        Lanes outPeak2 = outPeak;
        Lanes ratio2 = ratio;
        auto step = [&floor, &zero](const float* inputs, const float* outputs, Lanes& inMax, Lanes& outMax,
                                    Lanes& ratioMax) {
            Lanes in;
            Lanes out;
            std::memcpy(&in, inputs, sizeof(in));
            std::memcpy(&out, outputs, sizeof(out));
            inMax = Larger(inMax, in);
            outMax = Larger(outMax, out);
            // The gain a sample got is output / input; the largest input / output is the deepest reduction. Every
            // lane is divided, and the quotients of quiet or silent samples are not taken.
            const Lanes quotient = in / out;
            const auto taken = (in >= floor) & (out > zero) & (quotient > ratioMax);
            ratioMax = taken ? quotient : ratioMax;
        };
        const std::int64_t lanes = n / 2 * 4;
        const std::int64_t pairs = lanes / 8 * 8;
        for (std::int64_t i = 0; i < pairs; i += 8) {
            step(inputLevels + i, outputLevels + i, inPeak, outPeak, ratio);
            step(inputLevels + i + 4, outputLevels + i + 4, inPeak2, outPeak2, ratio2);
        }
        if (pairs < lanes) step(inputLevels + pairs, outputLevels + pairs, inPeak, outPeak, ratio);
        // Neither chain holds a NaN (a NaN level never passes a comparison), so they join as either order would.
        inPeak = Larger(inPeak, inPeak2);
        outPeak = Larger(outPeak, outPeak2);
        ratio = Larger(ratio, ratio2);
        for (std::int64_t i = lanes; i < 2 * n; ++i) {
            const auto k = i % 2;
            const float in = inputLevels[i];
            const float out = outputLevels[i];
            inPeak[k] = std::max(inPeak[k], in);
            outPeak[k] = std::max(outPeak[k], out);
            const float quotient = in / out;
            if (in >= GAIN_FLOOR && out > 0.0f && quotient > ratio[k]) ratio[k] = quotient;
        }
        window_.inputPeak[0] = std::max(inPeak[0], inPeak[2]);
        window_.inputPeak[1] = std::max(inPeak[1], inPeak[3]);
        window_.outputPeak[0] = std::max(outPeak[0], outPeak[2]);
        window_.outputPeak[1] = std::max(outPeak[1], outPeak[3]);
        windowRatio_ = std::max(std::max(ratio[0], ratio[1]), std::max(ratio[2], ratio[3]));
        window_.frames += n;
        inputLevels += 2 * n;
        outputLevels += 2 * n;
        frames -= n;
        if (window_.frames == windowFrames_) CloseWindow();
    }
}

void GainTrace::CloseWindow()
{
    if (window_.frames == 0) return;
    if (!measured_) {
        window_.gainReductionDb = 0.0f;
    } else if (windowRatio_ > 0.0f) {
        window_.gainReductionDb = static_cast<float>(frontend::GainReductionDb(windowRatio_, idleGain_));
        maxGainReductionDb_ = std::max(maxGainReductionDb_, static_cast<double>(window_.gainReductionDb));
    } else {
        window_.gainReductionDb = NAN;
    }
    if (csv_ != nullptr) {
        std::string line;
        char time[32];
        std::snprintf(time, sizeof(time), "%.2f,", static_cast<double>(window_.firstFrame) / sampleRate_);
        line += time;
        WriteDb(line, std::max(window_.inputPeak[0], window_.inputPeak[1]));
        line += ',';
        WriteDb(line, std::max(window_.outputPeak[0], window_.outputPeak[1]));
        line += ',';
        if (!std::isnan(window_.gainReductionDb)) {
            char gr[32];
            std::snprintf(gr, sizeof(gr), "%.2f", static_cast<double>(window_.gainReductionDb));
            line += gr;
        }
        line += '\n';
        if (std::fputs(line.c_str(), csv_) < 0) throw HostError(csvPath_, std::strerror(errno));
    }
    if (keepEnvelope_) AddToEnvelope(window_);
    const std::int64_t next = window_.firstFrame + window_.frames;
    window_ = EnvelopeColumn{};
    window_.firstFrame = next;
    windowRatio_ = 0.0f;
}

void GainTrace::AddToEnvelope(const EnvelopeColumn& window)
{
    if (pendingWindows_ == 0) {
        envelope_.push_back(window);
    } else {
        MergeColumn(envelope_.back(), window);
    }
    pendingWindows_ = (pendingWindows_ + 1) % columnWindows_;
    if (pendingWindows_ == 0 && envelope_.size() == MAX_COLUMNS) {
        // Full: pairs of columns become one, and each column from now on takes twice the windows.
        for (std::size_t i = 0; i < MAX_COLUMNS / 2; ++i) {
            EnvelopeColumn merged = envelope_[2 * i];
            MergeColumn(merged, envelope_[2 * i + 1]);
            envelope_[i] = merged;
        }
        envelope_.resize(MAX_COLUMNS / 2);
        columnWindows_ *= 2;
    }
}

void GainTrace::Finish()
{
    CloseWindow();
    if (csvFile_ != nullptr) {
        csv_ = nullptr;
        csvFile_->Commit();
    }
}

} // namespace orvo
