// The side outputs (--trace, --plot) under the audio output's rules, every output checked before any work starts
// (the dry run too), folders walked by -r, tags libFLAC would refuse, the progress line, and the names users give.
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace host_test;

namespace {

bool IsLink(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The side output's flag and a name of the kind it takes (a plot's format comes from its name's extension).
struct Side {
    const char* flag;
    const char* name;
    const char* magic; // how its content starts
    const char* extension;
};
const Side SIDES[] = {{"--trace", "side.csv", "time_s,", ".csv"}, {"--plot", "side.png", "\x89PNG", ".png"}};

TEST(HostSideOutputs, AnExistingFileIsRefusedWithoutForceBeforeTheAudio)
{
    for (const Side& side : SIDES) {
        SCOPED_TRACE(side.flag);
        TempDir dir;
        WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 4000, 1));
        WriteFile(dir / side.name, "victim");
        const RunResult refused = RunTool({"-q", dir / "in.wav", dir / "out.wav", side.flag, dir / side.name});
        EXPECT_EQ(refused.exitCode, 2) << refused.err;
        EXPECT_TRUE(Contains(refused.err, "already exists")) << refused.err;
        EXPECT_EQ(ReadBytes(dir / side.name), "victim");
        EXPECT_FALSE(Exists(dir / "out.wav")) << "the audio was written before the side output was refused";

        const RunResult forced = RunTool({"-q", "-f", dir / "in.wav", dir / "out.wav", side.flag, dir / side.name});
        EXPECT_EQ(forced.exitCode, 0) << forced.err;
        EXPECT_EQ(ReadBytes(dir / side.name).rfind(side.magic, 0), 0u);
    }
}

TEST(HostSideOutputs, DevicesFifosAndLinksAreTreatedAsTheAudioOutputIs)
{
    for (const Side& side : SIDES) {
        SCOPED_TRACE(side.flag);
        TempDir dir;
        WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 4000, 2));

        // A link is followed: the target is written, the link stays a link.
        const std::string link = dir / ("link" + std::string(side.extension));
        ASSERT_EQ(symlink(side.name, link.c_str()), 0);
        RunResult run = RunTool({"-q", dir / "in.wav", dir / "a.wav", side.flag, link});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(IsLink(link));
        EXPECT_EQ(ReadBytes(dir / side.name).rfind(side.magic, 0), 0u);

        // A FIFO is written into: its reader gets the content, and it stays a FIFO. The reading end is open
        // before the run (so the tool never waits for a reader) and drained until the run has ended.
        const std::string fifo = dir / ("fifo" + std::string(side.extension));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(readEnd, 0);
        std::string received;
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            char buffer[4096];
            for (;;) {
                const bool last = ended.load();
                pollfd ready{readEnd, POLLIN, 0};
                poll(&ready, 1, 50);
                for (ssize_t n; (n = read(readEnd, buffer, sizeof(buffer))) > 0;)
                    received.append(buffer, static_cast<std::size_t>(n));
                if (last) break;
            }
        });
        run = RunTool({"-q", dir / "in.wav", dir / "b.wav", side.flag, fifo});
        ended = true;
        reader.join();
        close(readEnd);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(received.rfind(side.magic, 0), 0u);
        struct stat st {};
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));

        // A device is written into, never replaced (no --force needed).
        const std::string null = dir / ("null" + std::string(side.extension));
        if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
            run = RunTool({"-q", dir / "in.wav", dir / "c.wav", side.flag, null});
            EXPECT_EQ(run.exitCode, 0) << run.err;
            ASSERT_EQ(lstat(null.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
        }
    }
}

// Outputs that name one file, or the input, are refused before anything is written.
TEST(HostSideOutputs, ClashesAreRefusedBeforeAnyWork)
{
    struct Case {
        const char* name;
        std::vector<std::string> args; // after INPUT (dir/in.wav); names are relative to dir
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"trace is OUTPUT", {"out.wav", "--trace", "out.wav"}, 1, "named as both OUTPUT and --trace"},
        {"trace links to OUTPUT", {"out.wav", "--trace", "link-to-out"}, 1, "named as both"},
        {"plot is trace", {"out.wav", "--plot", "p.png", "--trace", "p.png"}, 1, "named as both --plot and --trace"},
        {"trace is INPUT", {"out.wav", "--trace", "in.wav"}, 2, "is the input file"},
        {"plot in a missing folder", {"out.wav", "--plot", "missing/p.png"}, 2, "missing"},
        {"trace in a missing folder", {"out.wav", "--trace", "missing/t.csv"}, 2, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 4000, 3));
        ASSERT_EQ(symlink("out.wav", (dir / "link-to-out").c_str()), 0);
        std::vector<std::string> args = {"-q", dir / "in.wav"};
        for (const std::string& arg : c.args)
            args.push_back(arg[0] == '-' ? arg : dir / arg);
        for (const bool dryRun : {false, true}) {
            const RunResult run = RunTool(dryRun ? With({"-n"}, args) : args);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
            EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
            EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.wav", "link-to-out"}));
        }
    }
}

TEST(HostDryRun, MakesTheRunsChecksAndNamesEveryOutput)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 4000, 4));
    WriteFile(dir / "taken.wav", "victim");

    RunResult run = RunTool({"-n", dir / "in.wav", dir / "taken.wav"});
    EXPECT_EQ(run.exitCode, 2) << "the run would refuse it: " << run.out;
    EXPECT_TRUE(Contains(run.err, "already exists")) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(RunTool({"-q", dir / "in.wav", dir / "taken.wav"}).exitCode, run.exitCode);

    run = RunTool({"-n", "-f", dir / "in.wav", dir / "taken.wav"});
    EXPECT_EQ(run.exitCode, 0) << run.err;

    run = RunTool({"-n", "--json", dir / "in.wav", dir / "o.wav", "--plot", dir / "p.png", "--trace", dir / "t.csv"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "\"plot\": \"" + dir / "p.png" + "\"")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\"trace\": \"" + dir / "t.csv" + "\"")) << run.out;

    // A batch: the file whose output exists is reported, the others listed, as the run would do them.
    WriteAudio(dir / "b.wav", WAV16, 2, 48000, Program(2 * 4000, 5));
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    WriteFile(dir / "out/in.wav", "victim");
    run = RunTool({"-n", "--json", dir / "in.wav", dir / "b.wav", "-o", dir / "out"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Contains(run.out, "{\"error\": \"already exists")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\"output\": \"" + dir / "out/b.wav" + "\", \"dry_run\": true")) << run.out;
    const RunResult real = RunTool({"-q", dir / "in.wav", dir / "b.wav", "-o", dir / "out"});
    EXPECT_EQ(real.exitCode, run.exitCode);
    EXPECT_EQ(ReadBytes(dir / "out/in.wav"), "victim");
    EXPECT_TRUE(Exists(dir / "out/b.wav"));
}

TEST(HostBatchFolders, LoopsAndUnreadableFoldersFailWithOneLine)
{
    struct Case {
        const char* name;
        const char* link;   // in music/album
        const char* target; // what it points at
        const char* message;
    };
    const Case cases[] = {
        {"link up the tree", "up", "..", "symbolic link loop"},
        {"link to itself", "self", "self", "symbolic link loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "music").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "music/album").c_str(), 0755), 0);
        WriteAudio(dir / "music/album/a.wav", WAV16, 2, 48000, Program(2 * 2000, 6));
        ASSERT_EQ(symlink(c.target, (dir / ("music/album/" + std::string(c.link))).c_str()), 0);
        const RunResult run = RunTool({"-q", "-r", "-o", dir / "out", dir / "music"});
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message) && Contains(run.err, c.link)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(Exists(dir / "out"));
    }

    if (!CanRunAsNobody()) GTEST_SKIP() << "cannot drop to an unprivileged user here";
    TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    ASSERT_EQ(mkdir((dir / "music").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "music/closed").c_str(), 0777), 0);
    WriteAudio(dir / "music/a.wav", WAV16, 2, 48000, Program(2 * 2000, 7));
    WriteAudio(dir / "music/closed/b.wav", WAV16, 2, 48000, Program(2 * 2000, 8));
    chmod((dir / "music/a.wav").c_str(), 0644);
    chmod((dir / "music/closed").c_str(), 0);
    RunOptions nobody;
    nobody.asNobody = true;
    const RunResult run = RunTool({"-q", "-r", "-o", dir / "out", dir / "music"}, nobody);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Contains(run.err, "closed: cannot read the folder")) << run.err;
    EXPECT_FALSE(Exists(dir / "out"));
}

TEST(HostBatchFolders, LinkedFoldersAreFollowedAndSkipsAreSaid)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "music").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    WriteAudio(dir / "music/a.wav", WAV16, 2, 48000, Program(2 * 2000, 9));
    WriteAudio(dir / "elsewhere/b.wav", WAV16, 2, 48000, Program(2 * 2000, 10));
    ASSERT_EQ(symlink("../elsewhere", (dir / "music/linked").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.wav", (dir / "music/dangling.wav").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "music/fifo.wav").c_str(), 0600), 0);
    WriteFile(dir / "music/song.m4a", "not audio libsndfile reads");
    const RunResult run = RunTool({"-n", "-r", "-o", dir / "out", dir / "music"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, dir / "music/linked/b.wav -> " + dir / "out/linked/b.wav")) << run.out;
    for (const char* skipped : {"dangling.wav: skipped", "fifo.wav: skipped", "song.m4a: skipped"})
        EXPECT_TRUE(Contains(run.err, skipped)) << skipped << " in " << run.err;
    EXPECT_EQ(RunTool({"-n", "-q", "-r", "-o", dir / "out", dir / "music"}).err, "");
}

std::string Le32(std::uint32_t v)
{
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

// A RIFF chunk, padded to an even size.
std::string Chunk(const std::string& id, const std::string& body)
{
    return id + Le32(static_cast<std::uint32_t>(body.size())) + body + (body.size() % 2 != 0 ? "\0" : "");
}

// A RIFF WAV of a little audio with the given chunks after its audio.
std::string WavWithChunks(const TempDir& dir, const std::string& chunks)
{
    WriteAudio(dir / "plain.wav", WAV16, 2, 48000, Program(2 * 2000, 11));
    const std::string body = ReadBytes(dir / "plain.wav").substr(12) + chunks;
    return "RIFF" + Le32(static_cast<std::uint32_t>(4 + body.size())) + "WAVE" + body;
}

std::string InfoList(const std::vector<std::pair<std::string, std::string>>& tags)
{
    std::string list = "INFO";
    // Each text ends in a NUL, padded to an even size that the chunk's size counts, as RIFF writers do.
    for (const auto& [id, text] : tags)
        list += Chunk(id, text + std::string(text.size() % 2 == 0 ? 2 : 1, '\0'));
    return Chunk("LIST", list);
}

// A RIFF WAV of a little audio with one LIST/INFO comment of the given bytes.
std::string WavWithComment(const TempDir& dir, const std::string& comment)
{
    return WavWithChunks(dir, InfoList({{"ICMT", comment}}));
}

// A bext chunk: the fixed 602 bytes (version 1), then the coding history.
std::string Bext(std::size_t historyBytes)
{
    std::string fixed(602, '\0');
    fixed.replace(0, 11, "description");
    std::string history;
    while (history.size() < historyBytes)
        history += "A=PCM,F=48000,W=16,M=stereo\r\n";
    return Chunk("bext", fixed + history.substr(0, historyBytes));
}

std::string Cues(std::uint32_t count)
{
    std::string body = Le32(count);
    for (std::uint32_t i = 0; i < count; ++i)
        body += Le32(i + 1) + Le32(i * 10) + "data" + Le32(0) + Le32(0) + Le32(i * 10);
    return Chunk("cue ", body);
}

// What libsndfile skips without a word (a long coding history, a long INFO string and the tags after it, many
// cue points) is named in metadata_dropped; what it reads is carried and not named.
TEST(HostMetadata, WhatLibsndfileSkipsIsNamedAsDropped)
{
    struct Case {
        const char* name;
        std::string chunks;
        std::vector<std::string> named; // in metadata_dropped; none: it is empty
    };
    const Case cases[] = {
        {"long coding history", Bext(16000), {"bext (a coding history of 16000 bytes"}},
        {"long INFO string",
         InfoList({{"ICMT", std::string(10000, 'c')}, {"IART", "me"}}),
         {"comment tag (10002 bytes", "artist tag"}},
        {"12000 cue points", Cues(12000), {"12000 cue points"}},
        {"what libsndfile reads", Bext(2000) + InfoList({{"IART", "me"}}) + Cues(100), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "in.wav", WavWithChunks(dir, c.chunks));
        const RunResult run = RunTool({"--json", dir / "in.wav", dir / "out.wav"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::size_t field = run.out.find("\"metadata_dropped\": \"");
        ASSERT_NE(field, std::string::npos) << run.out;
        const std::string dropped = run.out.substr(field + 21, run.out.find('"', field + 21) - field - 21);
        for (const std::string& item : c.named)
            EXPECT_TRUE(Contains(dropped, item)) << item << " in " << dropped;
        if (c.named.empty()) {
            EXPECT_EQ(dropped, "");
        }
    }
}

TEST(HostMetadata, TagsThatAreNotUtf8ReachFlacAndOggRecoded)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string utf8; // what the output's comment holds
    };
    const Case cases[] = {
        {"overlong slash (Latin-1)",
         "a\xC0\xAF"
         "b",
         "a\xC3\x80\xC2\xAF"
         "b"},
        {"Windows-1252 quotes", "\x93hi\x94", "\xE2\x80\x9Chi\xE2\x80\x9D"},
        {"already UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        for (const char* container : {"flac", "ogg"}) {
            SCOPED_TRACE(std::string(c.name) + " into " + container);
            TempDir dir;
            WriteFile(dir / "in.wav", WavWithComment(dir, c.bytes));
            const std::string out = dir / (std::string("out.") + container);
            const RunResult run = RunTool({"--json", dir / "in.wav", out});
            EXPECT_EQ(run.signal, 0);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(Contains(run.out, "\"metadata_dropped\": \"\"")) << run.out;
            SF_INFO info{};
            SNDFILE* file = sf_open(out.c_str(), SFM_READ, &info);
            ASSERT_NE(file, nullptr);
            const char* comment = sf_get_string(file, SF_STR_COMMENT);
            EXPECT_EQ(comment != nullptr ? std::string(comment) : "", c.utf8);
            sf_close(file);
        }
    }

    // In a batch every file is still written, and the totals reported, with nothing left behind.
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    for (const char* name : {"a.wav", "b.wav"})
        WriteFile(dir / ("in/" + std::string(name)), WavWithComment(dir, "\xC0\xAF"));
    const RunResult run = RunTool({"--json", "-q", "-t", "flac", "-r", "-o", dir / "out", dir / "in"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "\"written\": 2")) << run.out;
    EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{"a.flac", "b.flac"}));
}

// On a terminal the progress line is wiped before the summary, not left under it.
TEST(HostProgress, TheSummaryStartsOnAClearedLine)
{
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 96000, 12));
    const std::string size = std::to_string(ReadBytes(dir / "in.wav").size() / 2);
    // Half the file, a pause past the half second after which the bar shows, then the rest: the bar is drawn.
    const std::string pipeline = "{ head -c " + size + " '" + dir / "in.wav" + "'; sleep 0.8; tail -c +" +
                                 std::to_string(std::stoul(size) + 1) + " '" + dir / "in.wav" + "'; } | '" +
                                 ORVO_HOST_BINARY + "' --no-meter - '" + dir / "out.wav" + "'";
    // script runs the pipeline on a pseudo-terminal of its own and copies what appears there to its output.
    const std::string command = "script -qec \"" + pipeline + "\" /dev/null < /dev/null";
    std::FILE* terminal = popen(command.c_str(), "r");
    ASSERT_NE(terminal, nullptr);
    RunResult run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), terminal)) > 0;)
        run.out.append(buffer, n);
    const int status = pclose(terminal);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::size_t summary = run.out.find("- -> " + dir / "out.wav");
    ASSERT_NE(summary, std::string::npos) << run.out;
    ASSERT_TRUE(Contains(run.out.substr(0, summary), "%")) << "no progress bar was drawn: " << run.out;
    ASSERT_GT(summary, 0u);
    EXPECT_TRUE(run.out[summary - 1] == '\r' || run.out[summary - 1] == '\n')
        << "the summary is glued to the bar: " << run.out.substr(0, summary + 20);
}

// What users commonly mean by the names they give.
TEST(HostNaming, CommandLinesAreReadAsMeantOrRefusedWithAHint)
{
    struct Case {
        const char* name;
        std::vector<std::string> args; // names relative to dir; "in.wav" and the folder "season1" exist
        int exitCode;
        const char* message; // on stderr
        const char* written; // the file it writes, or null for none
    };
    const Case cases[] = {
        {"m4a output", {"in.wav", "out.m4a"}, 1, "cannot write .m4a files", nullptr},
        {"mp4 output", {"in.wav", "out.mp4"}, 1, "wav, w64, rf64, aiff, caf, flac, ogg, opus, mp3, au", nullptr},
        {"aac output even with -t", {"-t", "flac", "in.wav", "out.aac"}, 1, "cannot write .aac", nullptr},
        {"no container's extension", {"in.wav", "out.xyz"}, 0, ".xyz names no container", "out.xyz"},
        {"existing folder as OUTPUT", {"in.wav", "season1"}, 0, "", "season1/in.wav"},
        {"existing folder with -t", {"-t", "flac", "in.wav", "season1/"}, 0, "", "season1/in.flac"},
        {"-o with an audio name", {"in.wav", "-o", "out.wav"}, 1, "-o takes a folder", nullptr},
        {"folder as INPUT", {"season1", "out.wav"}, 1, "use -r with -o DIR", nullptr},
        {"three files", {"in.wav", "b.wav", "c.wav"}, 1, "-o DIR", nullptr},
        {"-t m4a", {"-t", "m4a", "in.wav", "out.wav"}, 1, "choose wav, w64", nullptr},
        {"m4a input", {"song.m4a", "out.wav"}, 2, "convert it first, e.g. ffmpeg -i", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 2000, 13));
        WriteFile(dir / "song.m4a", std::string(64, 'x'));
        ASSERT_EQ(mkdir((dir / "season1").c_str(), 0755), 0);
        RunOptions options;
        options.workDir = dir.Path();
        const RunResult run = RunTool(c.args, options);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        std::vector<std::string> expected = {"in.wav", "season1", "song.m4a"};
        if (c.written != nullptr && std::strchr(c.written, '/') == nullptr)
            expected.insert(expected.begin() + 1, c.written);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ListDir(dir.Path()), expected);
        if (c.written != nullptr) {
            EXPECT_TRUE(Exists(dir / c.written));
        } else {
            EXPECT_EQ(ListDir(dir / "season1"), std::vector<std::string>{});
        }
    }
}

} // namespace
