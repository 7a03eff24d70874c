// orvolimit on the committed malformed, truncated and hostile files of Tests/host/hostile (written by
// make_files.py there): each ends with a clear one-line error naming the file and leaves nothing behind, or
// with a complete output of every frame the input holds. Never a crash, a hang (the test's time limit) or a
// partial output file.
#include "host/HostHarness.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using host_test::RunTool;
using host_test::TempDir;

struct HostileFile {
    const char* name;
    const char* reason; // part of the expected error message; null: the file limits cleanly
};

const HostileFile FILES[] = {
    {"empty.wav", "Format not recognised"},
    {"one_byte.wav", "Format not recognised"},
    {"riff_without_chunks.wav", "No 'data' chunk"},
    {"fmt_size_too_small.wav", "Short 'fmt ' chunk"},
    {"fmt_size_huge.wav", "Short 'fmt ' chunk"},
    {"header_cut_in_fmt.wav", "No 'data' chunk"},
    {"no_data_chunk.wav", "No 'data' chunk"},
    {"no_fmt_chunk.wav", "No 'data' chunk"},
    {"data_before_fmt.wav", "No 'data' chunk"},
    {"channels_0.wav", "Channel count is zero"},
    {"channels_255.wav", "has 255 channels"},
    {"channels_65535.wav", "Too many channels"},
    {"aiff_channels_0.aiff", "Bad channel count"},
    {"au_channels_0.au", "Channel count is zero"},
    {"rate_0.wav", "sample rate"},
    {"rate_4294967295.wav", "sample rate"},
    {"bits_0.wav", "unimplemented format"},
    {"bits_64.wav", "unimplemented format"},
    {"extensible_unknown_subformat.wav", "unimplemented format"},
    // An MP3 frame sync followed by noise: the decoder's own notes must not reach stderr.
    {"mp3_sync_then_noise.mp3", "Format not recognised"},
    // Headers that announce more audio than the file holds.
    {"data_claims_more.wav", "truncated"},
    {"aiff_claims_more.aiff", "truncated"},
    {"au_offset_beyond_end.au", "truncated"},
    // Cut exactly where a frame starts: the decoder sees a clean end, only the header's count tells.
    {"flac_cut_at_frame.flac", "truncated"},
    // Odd but readable: limited in full.
    {"bits_7.wav", nullptr},
    {"block_align_1.wav", nullptr},
    {"block_align_65535.wav", nullptr},
    {"data_empty.wav", nullptr},
    {"data_half_frame.wav", nullptr},
    {"data_size_placeholder.wav", nullptr},
    {"riff_size_too_small.wav", nullptr},
    {"rate_1.wav", nullptr},
    {"float_non_finite.wav", nullptr},
    {"valid_mono.wav", nullptr},
    // Comments that quote what libsndfile's log says of size mismatches: text, not a truncation.
    {"info_should_be.wav", nullptr},
    {"info_big_number.wav", nullptr},
    {"valid_stereo.wav", nullptr},
};

void Copy(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    ASSERT_TRUE(in) << from;
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// Frames, channels and rate as libsndfile reads the file to its end; frames -1 when it cannot be opened.
struct Shape {
    sf_count_t frames = -1;
    int channels = 0;
    int rate = 0;
};

Shape Read(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<float> block(4096 * static_cast<std::size_t>(std::max(info.channels, 1)));
    sf_count_t frames = 0;
    for (sf_count_t n; (n = sf_readf_float(file, block.data(), 4096)) > 0;)
        frames += n;
    sf_close(file);
    return {frames, info.channels, info.samplerate};
}

void PrintTo(const HostileFile& file, std::ostream* os)
{
    *os << file.name;
}

class HostileFilesTest : public testing::TestWithParam<HostileFile> {};

TEST_P(HostileFilesTest, ClearErrorOrCompleteOutput)
{
    const HostileFile& file = GetParam();
    for (const char* path : {"auto", "float", "16"}) {
        SCOPED_TRACE(testing::Message() << "--path " << path);
        TempDir dir;
        const std::string input = dir / file.name;
        Copy(std::string(ORVO_HOSTILE_DIR) + "/" + file.name, input);
        const host_test::RunResult result = RunTool({"--quiet", "--path", path, input, dir / "out.wav"});
        const std::vector<std::string> left = host_test::ListDir(dir.Path());
        EXPECT_EQ(result.out, "");
        if (file.reason != nullptr) {
            EXPECT_EQ(result.exitCode, 2) << result.err;
            EXPECT_EQ(result.err.rfind("orvolimit: error: " + input + ": ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(file.reason), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_EQ(left, std::vector<std::string>{file.name}) << "nothing but the input may be left";
            continue;
        }
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(left.size(), 2u) << "the input and the output, no temporary file";
        const Shape in = Read(input);
        const Shape out = Read(dir / "out.wav");
        EXPECT_EQ(out.frames, in.frames);
        EXPECT_EQ(out.channels, in.channels);
        EXPECT_EQ(out.rate, in.rate);
    }
}

INSTANTIATE_TEST_SUITE_P(Host, HostileFilesTest, testing::ValuesIn(FILES),
                         [](const testing::TestParamInfo<HostileFile>& param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

} // namespace
