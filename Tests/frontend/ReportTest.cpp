// The report's schema and its JSON writer: escaping, file names that are not UTF-8, numbers, and which fields an
// object holds.
#include <OrvoFrontEnd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fe = orvo::frontend;

using namespace std::string_literals;

TEST(JsonString, EscapesWhatJsonCannotHoldAndKeepsUtf8)
{
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain name.wav", R"("plain name.wav")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"tab\tline\nend\r", R"("tab\u0009line\u000aend\u000d")"},
        {"nul\0byte"s, R"("nul\u0000byte")"},
        {"del\x7f", R"("del\u007f")"},
        {"/", R"("/")"},
        // Well-formed UTF-8 of each length stays as it is: é, €, U+1F600, and the last code point.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fe::JsonString(c.text), c.json) << c.text;
}

// Each byte that is not part of well-formed UTF-8 becomes U+DC80+byte, and only those bytes.
TEST(JsonString, WritesBytesOutsideUtf8AsLoneSurrogates)
{
    struct Case {
        const char* what;
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"Latin-1", "lat\xe9.wav", R"("lat\udce9.wav")"},
        {"continuation alone", "\x80", R"("\udc80")"},
        {"overlong two bytes", "\xc0\xaf", R"("\udcc0\udcaf")"},
        {"overlong C1", "\xc1\xbf", R"("\udcc1\udcbf")"},
        {"overlong three bytes", "\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", R"("\udcf0\udc8f\udcbf\udcbf")"},
        {"surrogate", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
        {"no such lead byte", "\xf5\x80", R"("\udcf5\udc80")"},
        {"cut at the end", "a\xe2\x82", R"("a\udce2\udc82")"},
        {"cut by ASCII", "\xe2\x82z", R"("\udce2\udc82z")"},
        {"good after bad", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fe::JsonString(c.text), c.json) << c.what;
}

TEST(JsonNumber, SixDigitsOrExactAndNullWhenNotFinite)
{
    EXPECT_EQ(fe::JsonNumber(0.0), "0");
    EXPECT_EQ(fe::JsonNumber(-0.0), "-0");
    EXPECT_EQ(fe::JsonNumber(6.0), "6");
    EXPECT_EQ(fe::JsonNumber(-13.23041234), "-13.2304");
    EXPECT_EQ(fe::JsonNumber(1234567.0), "1.23457e+06");
    EXPECT_EQ(fe::JsonNumber(0.0000123456789), "1.23457e-05");
    EXPECT_EQ(fe::JsonExactNumber(0.1), "0.10000000000000001");
    EXPECT_EQ(fe::JsonExactNumber(-10.780933953274367), "-10.780933953274367");
    for (const double value : {double(NAN), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(fe::JsonNumber(value), "null");
        EXPECT_EQ(fe::JsonExactNumber(value), "null");
    }
}

TEST(JoinTexts, PutsTheSeparatorBetweenItems)
{
    EXPECT_EQ(fe::JoinTexts({}, ", "), "");
    EXPECT_EQ(fe::JoinTexts({"one"}, ", "), "one");
    EXPECT_EQ(fe::JoinTexts({"a, b", "c"}, "; "), "a, b; c");
}

TEST(ErrorReport, IsTheErrorAndFileWithTheClosestOnlyWhenUnreachable)
{
    fe::ErrorReport error{"cannot be read", "in\xff.wav"};
    EXPECT_EQ(fe::JsonObject(fe::ERROR_REPORT_FIELDS, error), R"({"error": "cannot be read", "file": "in\udcff.wav"})");
    error.unreachable = true;
    error.closestLufs = -4.2;
    EXPECT_EQ(fe::JsonObject(fe::ERROR_REPORT_FIELDS, error),
              R"({"error": "cannot be read", "file": "in\udcff.wav", "closest_lufs": -4.2})");
    error.closestLufs = -HUGE_VAL;
    EXPECT_EQ(fe::JsonObject(fe::ERROR_REPORT_FIELDS, error),
              R"({"error": "cannot be read", "file": "in\udcff.wav", "closest_lufs": null})");
}

std::vector<std::string> Names(const fe::FileReport& report)
{
    std::vector<std::string> names;
    fe::ForEachField(fe::FILE_REPORT_FIELDS, report,
                     [&](const auto& field, const auto&) { names.push_back(field.name); });
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A field is left out exactly while its flag is false; the rest are always there, in the table's order.
TEST(FileReport, HoldsEachFieldWhenItsConditionHolds)
{
    fe::FileReport report;
    const auto plain = Names(report);
    for (const char* absent :
         {"input_loudness_lufs", "output_true_peak_dbtp", "true_peak_over", "album", "input_gain_db", "limiter_passes"})
        EXPECT_FALSE(Contains(plain, absent)) << absent;
    report.inputMeasured = true;
    report.truePeakChecked = true;
    const auto measured = Names(report);
    EXPECT_TRUE(Contains(measured, "input_loudness_range_lu"));
    EXPECT_FALSE(Contains(measured, "output_loudness_lufs"));
    EXPECT_TRUE(Contains(measured, "true_peak_over"));
    report.outputMeasured = true;
    report.targeted = true;
    const auto all = Names(report);
    ASSERT_EQ(all.size(), std::size(fe::FILE_REPORT_FIELDS));
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], fe::FILE_REPORT_FIELDS[i].name);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a name used twice";
    EXPECT_EQ(all.front(), "input");
    EXPECT_EQ(all.back(), "speed_x_realtime");
}

TEST(FileReport, WritesEachKindAsOrvolimitDoes)
{
    fe::FileReport report;
    report.input = "a \"b\".wav";
    report.output = "-";
    report.outputFormat = "WAV, 24-bit PCM";
    report.samplePath = "24";
    report.latencyCompensated = false;
    report.frames = 288000;
    report.sampleRate = 48000;
    report.channels = 2;
    report.durationSeconds = 6.0;
    report.inputPeakDbfs = NAN;
    report.outputPeakDbfs = -0.0872960001;
    report.clampedSamples = 181;
    report.metadataDropped = {"title", "artist"};
    report.warnings = {"one, two", "three"};
    report.targeted = true;
    report.targetLoudnessLufs = -20.0;
    report.maxTruePeakDbtp = -1.0;
    report.inputGainDb = 0.1;
    report.limiterPasses = 3;
    report.elapsedSeconds = 0.25;
    report.speedXRealtime = HUGE_VAL;
    EXPECT_EQ(
        fe::JsonObject(fe::FILE_REPORT_FIELDS, report),
        R"({"input": "a \"b\".wav", "output": "-", "output_format": "WAV, 24-bit PCM", "sample_path": "24", )"
        R"("bypass": false, "latency_compensated": false, "frames": 288000, "sample_rate": 48000, "channels": 2, )"
        R"("duration_seconds": 6, "input_peak_dbfs": null, "output_peak_dbfs": -0.087296, )"
        R"("max_gain_reduction_db": 0, "clipped_samples": 0, "clamped_samples": 181, )"
        R"("metadata_dropped": "title, artist", "warnings": "one, two; three", "target_loudness_lufs": -20, )"
        R"("max_true_peak_dbtp": -1, "album": false, "input_gain_db": 0.10000000000000001, "output_trim_db": 0, )"
        R"("limiter_passes": 3, "elapsed_seconds": 0.25, "speed_x_realtime": null})");
}

} // namespace
