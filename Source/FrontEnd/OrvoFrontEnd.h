// The front-end layer: what every host of the library needs around its six entry points, in one place.
//
// orvolimit, the Python module, the LV2 plugin and the WebAssembly module all use it; none re-derives what is
// here. It calls the library only through OrvoLimiter.h and is linked into each host, never exported from the
// shared library. Like the library, nothing on the audio path allocates, locks or throws.
#pragma once

#include <OrvoLimiter.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvo::frontend {

// --- Bypass that keeps the latency ---------------------------------------------------------------------------

// --- Gain reduction against the idle gain --------------------------------------------------------------------

// --- Sample codecs -------------------------------------------------------------------------------------------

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
