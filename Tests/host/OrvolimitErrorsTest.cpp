// orvolimit's failures: the exit status, one clear line on stderr, and nothing written, half-written or changed.
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace host_test;

namespace {

// Every file under a directory with its contents: equal before and after a failed run means nothing was
// created, left behind or changed.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        for (const auto& name : ListDir(path)) {
            const std::string full = path + "/" + name;
            struct stat st {};
            lstat(full.c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                files[full + "/"] = "";
                walk(full);
            } else {
                files[full] = S_ISREG(st.st_mode) ? ReadBytes(full) : "(special)";
            }
        }
    };
    walk(root);
    return files;
}

struct ErrorCase {
    const char* name;
    // Prepares the directory and returns the command line.
    std::function<std::vector<std::string>(const TempDir&)> setup;
    int exitCode;
    std::vector<std::string> messages; // each must appear in stderr
    RunOptions run;
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(HostErrorTest, FailsCleanly)
{
    const ErrorCase& c = GetParam();
    if (c.run.asNobody && geteuid() == 0 && !CanRunAsNobody())
        GTEST_SKIP() << "permissions cannot be tested: running as root and the tool is not reachable as nobody";
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 20000, 1));
    const std::vector<std::string> args = c.setup(dir);
    const auto before = Snapshot(dir.Path());

    const RunResult result = RunTool(args, c.run);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, "");
    for (const auto& message : c.messages)
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    if (c.exitCode == 2) {
        // One line, in the tool's format.
        EXPECT_EQ(result.err.rfind("orvolimit: error: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

std::vector<std::string> Plain(const TempDir& dir)
{
    return {dir / "in.wav", dir / "out.wav"};
}

RunOptions MakeRunOptions(bool asNobody, std::int64_t fileSizeLimit)
{
    RunOptions options;
    options.asNobody = asNobody;
    options.fileSizeLimit = fileSizeLimit;
    return options;
}

const RunOptions AS_NOBODY = MakeRunOptions(true, -1);

INSTANTIATE_TEST_SUITE_P(
    Host, HostErrorTest,
    testing::Values(
        ErrorCase{"MissingInput",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{dir / "none.wav", dir / "out.wav"};
                  },
                  2,
                  {"none.wav: No such file or directory"},
                  {}},
        ErrorCase{"UnreadableInput",
                  [](const TempDir& dir) {
                      chmod((dir / "in.wav").c_str(), 0);
                      chmod(dir.Path().c_str(), 0777);
                      return Plain(dir);
                  },
                  2,
                  {"in.wav: Permission denied"},
                  AS_NOBODY},
        ErrorCase{"InputIsDirectory",
                  [](const TempDir& dir) {
                      mkdir((dir / "sub").c_str(), 0755);
                      return std::vector<std::string>{dir / "sub", dir / "out.wav"};
                  },
                  1,
                  {"sub is a folder: to limit the audio files under it, use -r with -o DIR"},
                  {}},
        ErrorCase{"TruncatedWav",
                  [](const TempDir& dir) {
                      WriteAudio(dir / "cut.wav", WAV24, 2, 48000, Program(2 * 20000, 2));
                      truncate((dir / "cut.wav").c_str(), 60000);
                      return std::vector<std::string>{dir / "cut.wav", dir / "out.wav"};
                  },
                  2,
                  {"cut.wav: truncated"},
                  {}},
        ErrorCase{"TruncatedWavWithALongHeader",
                  [](const TempDir& dir) {
                      // A chunk before the audio puts the data chunk's size beyond the first page of the file.
                      auto le = [](std::uint32_t value, int bytes) {
                          std::string out;
                          for (int i = 0; i < bytes; ++i)
                              out += static_cast<char>((value >> (8 * i)) & 0xff);
                          return out;
                      };
                      const std::uint32_t junk = 8000;
                      const std::uint32_t claimed = 2 * 20000 * 3;
                      std::string wav = "RIFF" + le(4 + 24 + 8 + junk + 8 + claimed, 4) + "WAVE";
                      wav += "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(48000, 4) + le(48000 * 6, 4) + le(6, 2) +
                             le(24, 2);
                      wav += "JUNK" + le(junk, 4) + std::string(junk, '\0');
                      wav += "data" + le(claimed, 4) + std::string(claimed / 4, '\x11');
                      WriteFile(dir / "cut.wav", wav);
                      return std::vector<std::string>{dir / "cut.wav", dir / "out.wav"};
                  },
                  2,
                  {"cut.wav: truncated"},
                  {}},
        ErrorCase{"TruncatedFlac",
                  [](const TempDir& dir) {
                      WriteAudio(dir / "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, Program(2 * 40000, 2));
                      truncate((dir / "cut.flac").c_str(), 30000);
                      return std::vector<std::string>{dir / "cut.flac", dir / "out.wav"};
                  },
                  2,
                  {"cut.flac: "},
                  {}},
        ErrorCase{"CorruptInput",
                  [](const TempDir& dir) {
                      WriteFile(dir / "noise.wav", std::string(5000, '\x5a'));
                      return std::vector<std::string>{dir / "noise.wav", dir / "out.wav"};
                  },
                  2,
                  {"noise.wav: Format not recognised"},
                  {}},
        ErrorCase{"HeaderOnly",
                  [](const TempDir& dir) {
                      WriteFile(dir / "head.wav", ReadBytes(dir / "in.wav").substr(0, 30));
                      return std::vector<std::string>{dir / "head.wav", dir / "out.wav"};
                  },
                  2,
                  {"head.wav: "},
                  {}},
        ErrorCase{"UnsupportedEncoding",
                  [](const TempDir& dir) {
                      // A WAV whose format tag names no encoding libsndfile knows.
                      std::string bytes = ReadBytes(dir / "in.wav");
                      bytes[20] = '\x77';
                      bytes[21] = '\x77';
                      WriteFile(dir / "odd.wav", bytes);
                      return std::vector<std::string>{dir / "odd.wav", dir / "out.wav"};
                  },
                  2,
                  {"odd.wav: "},
                  {}},
        ErrorCase{"ThreeChannels",
                  [](const TempDir& dir) {
                      WriteAudio(dir / "three.wav", WAV16, 3, 48000, Program(3 * 1000, 4));
                      return std::vector<std::string>{dir / "three.wav", dir / "out.wav"};
                  },
                  2,
                  {"three.wav: has 3 channels; only mono and stereo"},
                  {}},
        ErrorCase{"MissingOutputDirectory",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{dir / "in.wav", dir / "none/out.wav"};
                  },
                  2,
                  {"none/out.wav: cannot create a file in", "No such file or directory"},
                  {}},
        ErrorCase{"UnwritableOutputDirectory",
                  [](const TempDir& dir) {
                      mkdir((dir / "locked").c_str(), 0555);
                      chmod((dir / "locked").c_str(), 0555);
                      return std::vector<std::string>{dir / "in.wav", dir / "locked/out.wav"};
                  },
                  2,
                  {"locked/out.wav: cannot create a file in", "Permission denied"},
                  AS_NOBODY},
        ErrorCase{"ExistingOutput",
                  [](const TempDir& dir) {
                      WriteFile(dir / "out.wav", "keep me");
                      return Plain(dir);
                  },
                  2,
                  {"out.wav: already exists (use --force to replace it)"},
                  {}},
        ErrorCase{"OutputIsDirectory",
                  [](const TempDir& dir) {
                      // A folder as OUTPUT takes the input's name, here a folder too.
                      mkdir((dir / "sub").c_str(), 0755);
                      mkdir((dir / "sub/in.wav").c_str(), 0755);
                      return std::vector<std::string>{"--force", dir / "in.wav", dir / "sub"};
                  },
                  2,
                  {"sub/in.wav: is a directory"},
                  {}},
        ErrorCase{"OutputIsInput",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{"--force", dir / "in.wav", dir / "in.wav"};
                  },
                  2,
                  {"in.wav: is the input file"},
                  {}},
        ErrorCase{"OutputIsInputByHardLink",
                  [](const TempDir& dir) {
                      link((dir / "in.wav").c_str(), (dir / "alias.wav").c_str());
                      return std::vector<std::string>{"--force", dir / "in.wav", dir / "alias.wav"};
                  },
                  2,
                  {"alias.wav: is the input file"},
                  {}},
        ErrorCase{"OutputIsInputBySymlinkAndOtherPath",
                  [](const TempDir& dir) {
                      symlink("in.wav", (dir / "link.wav").c_str());
                      return std::vector<std::string>{"--force", dir / "./link.wav",
                                                      dir / "../" + dir.Path().substr(dir.Path().rfind('/') + 1) +
                                                          "/in.wav"};
                  },
                  2,
                  {"in.wav: is the input file"},
                  {}},
        // A file-size limit makes writes fail as a full disk does, here and in CI, root or not. The existing
        // output must survive even with --force.
        ErrorCase{"WriteFails",
                  [](const TempDir& dir) {
                      WriteFile(dir / "out.wav", "previous result");
                      return std::vector<std::string>{"--force", dir / "in.wav", dir / "out.wav"};
                  },
                  2,
                  {"out.wav: write failed: File too large"},
                  MakeRunOptions(false, 30000)},
        ErrorCase{"NoArguments",
                  [](const TempDir&) { return std::vector<std::string>{}; },
                  1,
                  {"orvolimit: error: INPUT and OUTPUT are required", "--help"},
                  {}},
        ErrorCase{"OneArgument",
                  [](const TempDir& dir) { return std::vector<std::string>{dir / "in.wav"}; },
                  1,
                  {"INPUT and OUTPUT are required"},
                  {}},
        ErrorCase{"UnknownOption",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{"--frobnicate", dir / "in.wav", dir / "out.wav"};
                  },
                  1,
                  {"orvolimit: error: ", "--frobnicate"},
                  {}},
        ErrorCase{"BadPath",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{"--path", "12", dir / "in.wav", dir / "out.wav"};
                  },
                  1,
                  {"orvolimit: error: ", "12"},
                  {}},
        ErrorCase{"BadContainer",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{"-t", "xyz", dir / "in.wav", dir / "out.wav"};
                  },
                  1,
                  {"xyz is not a container orvolimit writes; choose wav, w64"},
                  {}},
        ErrorCase{"BadSampleFormat",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{"-b", "7", dir / "in.wav", dir / "out.wav"};
                  },
                  1,
                  {"orvolimit: error: ", "7"},
                  {}},
        ErrorCase{"DemoWithFiles",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{"--make-demo", dir / "d.wav", dir / "in.wav", dir / "o.wav"};
                  },
                  1,
                  {"--make-demo"},
                  {}},
        ErrorCase{"DemoOverExisting",
                  [](const TempDir& dir) {
                      return std::vector<std::string>{"--make-demo", dir / "in.wav"};
                  },
                  2,
                  {"in.wav: already exists"},
                  {}}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });

TEST(HostForce, ReplacesAnExistingOutput)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 3000, 1));
    WriteFile(dir / "out.wav", "old");
    const RunResult run = RunTool({"-q", "--force", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadAudio(dir / "out.wav", 16).info.frames, 3000);
    EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// SIGINT or SIGTERM while the output is being written: the tool removes its temporary file and dies of the
// signal. The input is a pipe, so the tool is certainly still at work when the signal comes.
TEST(HostSignals, RemoveTheUnfinishedOutput)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const StalledRun stalled = StartStalled(dir, {dir / "pipe.wav", dir / "out/result.wav"}, 1);
        ASSERT_GE(stalled.pid, 0);
        kill(stalled.pid, signal);
        close(stalled.pipe);

        const RunResult result = Wait(stalled.pid, stalled.outFd, stalled.errFd);
        EXPECT_EQ(result.signal, signal) << result.err;
        EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
        EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{});
    }
}

// Streaming: the peak memory of a long file is that of a shorter one. The shorter is still two minutes long, so
// that the loudness meter can reach its most (the buffers it may fall behind by, its states for the parts it
// measures at once). The child's peak includes this process's size when it forked, so the files are written a
// block at a time and both runs start from the same state.
TEST(HostMemory, DoesNotGrowWithTheFilesLength)
{
    TempDir dir;
    const int rate = 8000;
    const std::vector<float> second = Program(rate, 3);
    const int seconds[2] = {120, 1600};
    for (int i = 0; i < 2; ++i) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = WAV16;
        SNDFILE* file = sf_open((dir / ("in" + std::to_string(i) + ".wav")).c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        for (int s = 0; s < seconds[i]; ++s)
            ASSERT_EQ(sf_writef_float(file, second.data(), rate), rate);
        ASSERT_EQ(sf_close(file), 0);
    }
    long rss[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        int outFd = -1;
        int errFd = -1;
        const std::string index = std::to_string(i);
        const pid_t pid =
            StartTool({"-q", dir / ("in" + index + ".wav"), dir / ("out" + index + ".wav")}, {}, &outFd, &errFd);
        const RunResult result = Wait(pid, outFd, errFd, &rss[i]);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }
    // The longer file's extra samples alone are 23.7 MB (94.7 MB as the library's stereo frames). How far the meter
    // falls behind, and so how many of its buffers it fills (at most 12.8 MB for the two streams here), varies from
    // run to run and with the CPUs there are.
    EXPECT_LT(rss[1] - rss[0], 24 * 1024) << rss[0] << " kB vs " << rss[1] << " kB";
}

} // namespace
