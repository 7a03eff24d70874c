// The front-end layer: what every host of the library needs around its six entry points, in one place.
//
// orvolimit, the Python module, the LV2 plugin and the WebAssembly module all use it; none re-derives what is
// here. It calls the library only through OrvoLimiter.h and is linked into each host, never exported from the
// shared library. Like the library, nothing on the audio path allocates, locks or throws.
#pragma once

#include <OrvoLimiter.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvo::frontend {

// --- Bypass that keeps the latency ---------------------------------------------------------------------------
//
// A bypass whose output lags the input by ORVO_LATENCY_FRAMES whether limiting or not, so that a host's latency
// never changes. The engine instance limits every frame, bypassed or not: it never holds audio older than its
// latency, so switching back on replays nothing from before the bypass. The bypassed signal is the input delayed
// by the latency from a delay line of its own. A switch fades out and back in over the fade time; the ramp is
// the library's own crossfade gain, read from a second instance kept bypassed and fed ones, and the source
// changes where that gain is 0. With a fade time of 0 the source changes on the first frame after the switch.
//
// Contract: 32-bit float, two planar channels. InitLatentBypass and FreeLatentBypass are the only calls that
// allocate or free; the others allocate nothing, take no lock and never fail. Calls on one record are serialised
// by the host. Frames of one call: any count (cut internally into pieces of ORVO_MAX_BLOCK_FRAMES); in place is
// allowed. While limiting, the output is bit for bit the library's own; once a fade is over, bypassed output is
// bit for bit the input delayed by the latency.

struct LatentBypassBuffers; // the delay line and the pieces' scratch, taken by InitLatentBypass

struct LatentBypass {
    LimiterEffect* engine = nullptr; // always limiting
    LimiterEffect* fader = nullptr;  // always bypassed: turns its input of ones into the crossfade gain
    LatentBypassBuffers* buffers = nullptr;
    std::uint32_t sampleRate = 0;
    std::int32_t fadeTimeMs = 200; // 0: switches without a fade
    bool requested = true;         // the state asked for last: limiting, or bypassed
    bool limiting = true;          // the source the output comes from now: the engine, or the delay line
    bool fading = false;           // a switch runs: the fader runs and its gain is applied
    bool pastBottom = false;       // the running switch has passed the bottom of its fade
    bool started = false;          // audio went through since the last reset: a switch has something to fade from
    float lastGain = 1.0f;         // the fader's gain on the frame before
};

// Takes the two instances and the buffers for a stream at sampleRate Hz; the record starts limiting, with a
// 200 ms fade, as a reset one. Returns false when memory runs out (nothing is left allocated).
bool InitLatentBypass(LatentBypass* bypass, std::uint32_t sampleRate);

// Frees what InitLatentBypass took; a record never initialised, or freed already, is left alone.
void FreeLatentBypass(LatentBypass* bypass);

// A new stream: the engine and the delay line cleared, a running fade ended on the state asked for last. The
// state and the fade time are kept; a switch before the next audio takes effect at once.
void ResetLatentBypass(LatentBypass* bypass);

// The fade time of later switches, in ms; 0 and below switch without a fade. A running fade ends at once on 0.
void SetLatentBypassFadeTime(LatentBypass* bypass, std::int32_t fadeTimeMs);

// Asks for limiting (true) or bypass (false), through a fade where fade is true and the fade time is above 0,
// else from the next frame on. A faded switch to the state already asked for runs the fade alone.
void SwitchLatentBypass(LatentBypass* bypass, bool limiting, bool fade);

// Runs frames frames of input[0], input[1] into output[0], output[1]; input[1] may be input[0] (mono) and
// output[1] may be null (only the left channel is written). Where largestRatio is not null, raises it to the
// largest input / output ratio among the samples taken from the engine (see GainReductionDb); silent and
// non-finite samples say nothing about the gain.
void ProcessLatentBypass(LatentBypass* bypass, const float* const input[2], float* const output[2],
                         std::uint32_t frames, float* largestRatio);

// --- Gain reduction against the idle gain --------------------------------------------------------------------
//
// The limiter's gain when it reduces nothing (its input gain, where the gain smoothing settles on quiet audio),
// and reduction measured below it. Every front end reads reduction this way, so a meter, a trace and a page show
// the same figure for the same samples.

// The idle gain at sampleRate Hz, measured through the public entry points on an instance of its own (a quiet
// signal long enough for the delay line and the smoothing to settle). Allocates: call it once, off the audio
// path. Returns 1 when no instance can be made.
float MeasureIdleGain(std::uint32_t sampleRate);

// The reduction in dB of a sample whose input / output ratio is inputOverOutput (the inverse of the gain it
// got), against idleGain: 20 log10(ratio x idle gain), in double. Slightly above the idle gain (the smoothing's
// overshoot) is no reduction: 0. An output of 0 for a sound input is +inf, a NaN ratio 0. Never allocates.
double GainReductionDb(float inputOverOutput, float idleGain);

// For a meter that shows one figure per cycle from single samples: GainReductionDb, except that a ratio within
// 1e-6 of the idle gain's inverse reads exactly 0 (one sample's quotient rounds, so quiet audio would read a
// hair above 0 dB), and the figure is at most maxDb (+inf reads maxDb). Never allocates.
float MeterReductionDb(float inputOverOutput, float idleGain, float maxDb);

// --- Sample codecs -------------------------------------------------------------------------------------------
//
// How a host's samples become the bytes of the library's buffers and back, one struct per host sample format.
// A codec has these members (CheckCodec states them to the compiler):
//   Sample                  the sample as the host holds it (libsndfile's reads and writes, numpy's dtypes)
//   BITS, BYTES             InitEffect's sample width, and bytes per sample in the library's buffers
//   CLAMP, CLAMP_LEVEL      where the library holds limited output, as a Sample and linear at full scale 1.0
//                           (0 for float, which the library does not clamp)
//   Encode(at, sample)      one sample into the library's bytes (16 and 24 bits little-endian everywhere,
//                           floats in the processor's own order, as OrvoLimiter.h says)
//   Decode(at)              one sample of the library's bytes back
//   ToFloat(sample)         at full scale 1.0, exact (the integers scale by a power of two)
//   FromFloat(x)            a float sample at full scale 1.0 rounded to the nearest Sample, clipped at full scale;
//                           NaN carries no level and becomes 0
// Encode and Decode take and give every value exactly: Decode(Encode(v)) == v.

// The clamp as the library applies it: a single-precision bound, times the format's integer full scale, truncated.
inline constexpr float INTEGER_CLAMP = 0.99f;

// 32-bit float, full scale 1.0.
struct Float32Codec {
    using Sample = float;
    static constexpr std::uint8_t BITS = 32;
    static constexpr std::size_t BYTES = 4;
    static constexpr Sample CLAMP = 0.0f;
    static constexpr double CLAMP_LEVEL = 0.0;
    static void Encode(std::uint8_t* at, Sample value) { std::memcpy(at, &value, sizeof(value)); }
    static Sample Decode(const std::uint8_t* at)
    {
        Sample value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    static float ToFloat(Sample value) { return value; }
    static Sample FromFloat(float x) { return x; }
};

// Signed 16-bit, full scale 32768 (libsndfile's short, numpy's int16).
struct Int16Codec {
    using Sample = std::int16_t;
    static constexpr std::uint8_t BITS = 16;
    static constexpr std::size_t BYTES = 2;
    static constexpr Sample CLAMP = static_cast<Sample>(INTEGER_CLAMP * 32767.0f);
    static constexpr double CLAMP_LEVEL = CLAMP / 32768.0;
    static void Encode(std::uint8_t* at, Sample value)
    {
        const auto bits = static_cast<std::uint16_t>(value);
        at[0] = static_cast<std::uint8_t>(bits);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
    }
    static Sample Decode(const std::uint8_t* at) { return static_cast<Sample>(at[0] | (at[1] << 8)); }
    static float ToFloat(Sample value) { return static_cast<float>(value) * (1.0f / 32768.0f); }
    static Sample FromFloat(float x)
    {
        const float v = x * 32768.0f;
        if (!(v > -32768.0f)) return v == v ? -32768 : 0;
        if (v >= 32767.0f) return 32767;
        return static_cast<Sample>(std::lrintf(v));
    }
};

// Packed 24-bit held in the top three bytes of an int32, full scale 2^31: what libsndfile's int reads of 24-bit
// PCM give (and its int writes take), and how the library itself reads these samples.
struct Int24MsbCodec {
    using Sample = std::int32_t;
    static constexpr std::uint8_t BITS = 24;
    static constexpr std::size_t BYTES = 3;
    static constexpr Sample CLAMP = (static_cast<Sample>(INTEGER_CLAMP * 2147483648.0f) >> 8) * 256;
    static constexpr double CLAMP_LEVEL = CLAMP / 2147483648.0;
    // The low byte is dropped: libsndfile writes 24 bits from the top of the int.
    static void Encode(std::uint8_t* at, Sample value)
    {
        const auto bits = static_cast<std::uint32_t>(value);
        at[0] = static_cast<std::uint8_t>(bits >> 8);
        at[1] = static_cast<std::uint8_t>(bits >> 16);
        at[2] = static_cast<std::uint8_t>(bits >> 24);
    }
    static Sample Decode(const std::uint8_t* at)
    {
        return static_cast<Sample>((std::uint32_t{at[0]} << 8) | (std::uint32_t{at[1]} << 16) |
                                   (std::uint32_t{at[2]} << 24));
    }
    static float ToFloat(Sample value) { return static_cast<float>(value) * (1.0f / 2147483648.0f); }
    static Sample FromFloat(float x)
    {
        const float v = x * 8388608.0f;
        if (!(v > -8388608.0f)) return v == v ? INT32_MIN : 0;
        if (v >= 8388607.0f) return 8388607 * 256;
        return static_cast<Sample>(std::lrintf(v)) * 256;
    }
};

// Packed 24-bit held as the value of an int32 (-8388608..8388607), full scale 2^23: numpy's int32 arrays for the
// 24-bit path. A value outside that range loses its top byte; hosts refuse it before encoding.
struct Int24LsbCodec {
    using Sample = std::int32_t;
    static constexpr std::uint8_t BITS = 24;
    static constexpr std::size_t BYTES = 3;
    static constexpr Sample CLAMP = Int24MsbCodec::CLAMP / 256;
    static constexpr double CLAMP_LEVEL = CLAMP / 8388608.0;
    static constexpr Sample LOWEST = -8388608;
    static constexpr Sample HIGHEST = 8388607;
    static void Encode(std::uint8_t* at, Sample value)
    {
        const auto bits = static_cast<std::uint32_t>(value);
        at[0] = static_cast<std::uint8_t>(bits);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
        at[2] = static_cast<std::uint8_t>(bits >> 16);
    }
    // The sign of the top byte extends through the upper 8 bits.
    static Sample Decode(const std::uint8_t* at) { return Int24MsbCodec::Decode(at) >> 8; }
    static float ToFloat(Sample value) { return static_cast<float>(value) * (1.0f / 8388608.0f); }
    static Sample FromFloat(float x) { return Int24MsbCodec::FromFloat(x) >> 8; }
};

// What a codec must provide, stated to the compiler (C++17 has no concepts: each requirement is a check on the
// member's type).
template <class C> constexpr bool CheckCodec()
{
    using S = typename C::Sample;
    static_assert(std::is_arithmetic_v<S>, "Sample: the host's sample type");
    static_assert(std::is_same_v<decltype(C::BITS), const std::uint8_t>, "BITS: InitEffect's sample width");
    static_assert(std::is_same_v<decltype(C::BYTES), const std::size_t>, "BYTES: bytes in the library's buffers");
    static_assert(std::is_same_v<decltype(C::CLAMP), const S>, "CLAMP: the library's clamp as a Sample");
    static_assert(std::is_same_v<decltype(C::CLAMP_LEVEL), const double>, "CLAMP_LEVEL: linear, full scale 1.0");
    static_assert(std::is_same_v<decltype(&C::Encode), void (*)(std::uint8_t*, S)>, "Encode");
    static_assert(std::is_same_v<decltype(&C::Decode), S (*)(const std::uint8_t*)>, "Decode");
    static_assert(std::is_same_v<decltype(&C::ToFloat), float (*)(S)>, "ToFloat");
    static_assert(std::is_same_v<decltype(&C::FromFloat), S (*)(float)>, "FromFloat");
    return true;
}
static_assert(CheckCodec<Float32Codec>() && CheckCodec<Int16Codec>() && CheckCodec<Int24MsbCodec>() &&
              CheckCodec<Int24LsbCodec>());
// The figures OrvoLimiter.h states.
static_assert(Int16Codec::CLAMP == 32439 && Int24LsbCodec::CLAMP == 8304722);

// --- The report's schema and its JSON writer -----------------------------------------------------------------
//
// A report is a plain record with a table of its fields: name, kind, unit, and when the field is present. Every
// front end writes a report by walking the table (ForEachField): orvolimit as one JSON object per line
// (JsonObject), Python as a dict. So a field added to a table appears everywhere, under one name, in one place.

// What a field holds, and how it is written.
enum class FieldKind {
    Text,        // std::string, UTF-8
    FileName,    // std::string: a file name's bytes, whatever they are (Python decodes them as os.fsdecode does)
    Flag,        // bool
    Count,       // std::int64_t
    Number,      // double, to 6 significant digits; JSON null (Python None) when not finite
    ExactNumber, // double, to 17 significant digits, which read back as the same double; null when not finite
    TextList,    // std::vector<std::string>; JSON gets one text, the items joined by joinedBy, so objects stay flat
};

template <typename Record> struct ReportField {
    using Member = std::variant<std::string Record::*, bool Record::*, std::int64_t Record::*, double Record::*,
                                std::vector<std::string> Record::*>;
    const char* name;
    FieldKind kind;
    Member member;
    const char* unit = "";               // what a number is in ("dBFS", "s"); "" for none
    bool Record::*presentWhen = nullptr; // the field is left out unless this is true; nullptr: always present
    const char* joinedBy = "";           // TextList: the separator of its JSON text
};

// One limited file, as orvolimit --json prints it and Python's limit_file returns it. Levels in dB, NAN where
// there is none (a silent input's peak, a loudness of -inf).
struct FileReport {
    std::string input;
    std::string output;
    std::string outputFormat;
    std::string samplePath; // "16", "24" or "float"
    bool bypass = false;
    bool latencyCompensated = true;
    std::int64_t frames = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    double durationSeconds = 0.0;
    double inputPeakDbfs = 0.0;
    double outputPeakDbfs = 0.0;
    double maxGainReductionDb = 0.0;
    bool inputMeasured = false; // the input's loudness, range and true peak are present
    double inputLoudnessLufs = 0.0;
    double inputLoudnessRangeLu = 0.0;
    double inputTruePeakDbtp = 0.0;
    bool outputMeasured = false;
    double outputLoudnessLufs = 0.0;
    double outputLoudnessRangeLu = 0.0;
    double outputTruePeakDbtp = 0.0;
    std::int64_t clippedSamples = 0;
    std::int64_t clampedSamples = 0;
    std::vector<std::string> metadataDropped;
    std::vector<std::string> warnings;
    bool truePeakChecked = false; // a limit was given for the output's true peak
    bool truePeakOver = false;
    bool targeted = false; // a loudness target: its figures and the gain and trim found are present
    double targetLoudnessLufs = 0.0;
    double maxTruePeakDbtp = 0.0;
    bool album = false;
    double inputGainDb = 0.0;
    double outputTrimDb = 0.0;
    std::int64_t limiterPasses = 0;
    double elapsedSeconds = 0.0;
    double speedXRealtime = 0.0;
};

// In the order of orvolimit's JSON object.
inline constexpr ReportField<FileReport> FILE_REPORT_FIELDS[] = {
    {"input", FieldKind::FileName, &FileReport::input},
    {"output", FieldKind::FileName, &FileReport::output},
    {"output_format", FieldKind::Text, &FileReport::outputFormat},
    {"sample_path", FieldKind::Text, &FileReport::samplePath},
    {"bypass", FieldKind::Flag, &FileReport::bypass},
    {"latency_compensated", FieldKind::Flag, &FileReport::latencyCompensated},
    {"frames", FieldKind::Count, &FileReport::frames},
    {"sample_rate", FieldKind::Count, &FileReport::sampleRate, "Hz"},
    {"channels", FieldKind::Count, &FileReport::channels},
    {"duration_seconds", FieldKind::Number, &FileReport::durationSeconds, "s"},
    {"input_peak_dbfs", FieldKind::Number, &FileReport::inputPeakDbfs, "dBFS"},
    {"output_peak_dbfs", FieldKind::Number, &FileReport::outputPeakDbfs, "dBFS"},
    {"max_gain_reduction_db", FieldKind::Number, &FileReport::maxGainReductionDb, "dB"},
    {"input_loudness_lufs", FieldKind::Number, &FileReport::inputLoudnessLufs, "LUFS", &FileReport::inputMeasured},
    {"input_loudness_range_lu", FieldKind::Number, &FileReport::inputLoudnessRangeLu, "LU", &FileReport::inputMeasured},
    {"input_true_peak_dbtp", FieldKind::Number, &FileReport::inputTruePeakDbtp, "dBTP", &FileReport::inputMeasured},
    {"output_loudness_lufs", FieldKind::Number, &FileReport::outputLoudnessLufs, "LUFS", &FileReport::outputMeasured},
    {"output_loudness_range_lu", FieldKind::Number, &FileReport::outputLoudnessRangeLu, "LU",
     &FileReport::outputMeasured},
    {"output_true_peak_dbtp", FieldKind::Number, &FileReport::outputTruePeakDbtp, "dBTP", &FileReport::outputMeasured},
    {"clipped_samples", FieldKind::Count, &FileReport::clippedSamples},
    {"clamped_samples", FieldKind::Count, &FileReport::clampedSamples},
    {"metadata_dropped", FieldKind::TextList, &FileReport::metadataDropped, "", nullptr, ", "},
    // Warnings may hold commas.
    {"warnings", FieldKind::TextList, &FileReport::warnings, "", nullptr, "; "},
    {"true_peak_over", FieldKind::Flag, &FileReport::truePeakOver, "", &FileReport::truePeakChecked},
    {"target_loudness_lufs", FieldKind::Number, &FileReport::targetLoudnessLufs, "LUFS", &FileReport::targeted},
    {"max_true_peak_dbtp", FieldKind::Number, &FileReport::maxTruePeakDbtp, "dBTP", &FileReport::targeted},
    {"album", FieldKind::Flag, &FileReport::album, "", &FileReport::targeted},
    // To the digit: the float factors the gain and trim become depend on every bit of them.
    {"input_gain_db", FieldKind::ExactNumber, &FileReport::inputGainDb, "dB", &FileReport::targeted},
    {"output_trim_db", FieldKind::ExactNumber, &FileReport::outputTrimDb, "dB", &FileReport::targeted},
    {"limiter_passes", FieldKind::Count, &FileReport::limiterPasses, "", &FileReport::targeted},
    {"elapsed_seconds", FieldKind::Number, &FileReport::elapsedSeconds, "s"},
    {"speed_x_realtime", FieldKind::Number, &FileReport::speedXRealtime, "x"},
};

// A file that could not be limited, printed where its report would have gone.
struct ErrorReport {
    std::string error; // the reason, without the file
    std::string file;
    bool unreachable = false; // a loudness target out of reach: closestLufs is present
    double closestLufs = 0.0; // the loudest output within the true-peak limit; -inf (null) when there is none
};

inline constexpr ReportField<ErrorReport> ERROR_REPORT_FIELDS[] = {
    {"error", FieldKind::Text, &ErrorReport::error},
    {"file", FieldKind::FileName, &ErrorReport::file},
    {"closest_lufs", FieldKind::Number, &ErrorReport::closestLufs, "LUFS", &ErrorReport::unreachable},
};

// Whether each field's kind is that of the member it names; checked at compile time for every table.
template <typename Record, std::size_t N> constexpr bool KindsFitMembers(const ReportField<Record> (&fields)[N])
{
    for (const auto& field : fields) {
        const std::size_t want = field.kind == FieldKind::Text || field.kind == FieldKind::FileName ? 0
                                 : field.kind == FieldKind::Flag                                    ? 1
                                 : field.kind == FieldKind::Count                                   ? 2
                                 : field.kind == FieldKind::TextList                                ? 4
                                                                                                    : 3;
        if (field.member.index() != want) return false;
    }
    return true;
}
static_assert(KindsFitMembers(FILE_REPORT_FIELDS) && KindsFitMembers(ERROR_REPORT_FIELDS));

// Calls visit(field, value) for each field of record that is present, in the table's order; value is the member
// itself (const std::string&, bool, std::int64_t, double or const std::vector<std::string>&).
template <typename Record, std::size_t N, typename Visit>
void ForEachField(const ReportField<Record> (&fields)[N], const Record& record, Visit&& visit)
{
    for (const auto& field : fields) {
        if (field.presentWhen != nullptr && !(record.*field.presentWhen)) continue;
        std::visit([&](auto member) { visit(field, record.*member); }, field.member);
    }
}

// A JSON string of text. A byte that is not part of well-formed UTF-8 becomes the lone surrogate U+DC80+byte
// (Python's "surrogateescape"): the JSON stays valid and a file name's bytes can be recovered exactly.
std::string JsonString(std::string_view text);
// %.6g, or null when not finite.
std::string JsonNumber(double value);
// %.17g, or null when not finite.
std::string JsonExactNumber(double value);
// The items with separator between them.
std::string JoinTexts(const std::vector<std::string>& items, std::string_view separator);

// The record as one JSON object ("{\"name\": value, ...}", no newline), its fields in the table's order.
template <typename Record, std::size_t N>
std::string JsonObject(const ReportField<Record> (&fields)[N], const Record& record)
{
    std::string out = "{";
    ForEachField(fields, record, [&out](const ReportField<Record>& field, const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if (out.size() > 1) out += ", ";
        out += '"';
        out += field.name;
        out += "\": ";
        if constexpr (std::is_same_v<Value, bool>)
            out += value ? "true" : "false";
        else if constexpr (std::is_same_v<Value, std::int64_t>)
            out += std::to_string(value);
        else if constexpr (std::is_same_v<Value, double>)
            out += field.kind == FieldKind::ExactNumber ? JsonExactNumber(value) : JsonNumber(value);
        else if constexpr (std::is_same_v<Value, std::string>)
            out += JsonString(value);
        else
            out += JsonString(JoinTexts(value, field.joinedBy));
    });
    return out + "}";
}

} // namespace orvo::frontend
