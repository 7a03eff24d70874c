// What orvolimit does with what the user names: devices, FIFOs, links, standard input and output, existing files
// and their permissions, and the output appearing or the reader going away while the job runs.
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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using namespace host_test;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool IsLink(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A character device like the system's /dev/null, made in the test's folder; false when not permitted.
bool MakeNullDevice(const std::string& path)
{
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

TEST(HostOutputs, ADeviceIsWrittenIntoNeverReplaced)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 5000, 1));
    if (!MakeNullDevice(dir / "null")) GTEST_SKIP() << "mknod is not permitted here";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-t", "wav"}, std::vector<std::string>{"-f"}, std::vector<std::string>{}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-q", dir / "in.wav", dir / "null"});
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(lstat((dir / "null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.wav", "null"}));
    }
}

// A FIFO streams the containers that need no going back; WAV is refused before anything reaches the reader.
TEST(HostOutputs, AFifoGetsStreamingContainersAndRefusesWav)
{
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        int format; // of what the reader received; 0: nothing
    };
    const Case cases[] = {
        {{"-t", "au"}, 0, SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {{"-t", "flac"}, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {{}, 2, 0},
        {{"-t", "aiff"}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "wav" : c.options[1]);
        TempDir dir;
        WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 30000, 2));
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-q", dir / "in.wav", dir / "fifo"});
        int outFd = -1;
        int errFd = -1;
        const pid_t pid = StartTool(args, {}, &outFd, &errFd);
        const int fifo = open((dir / "fifo").c_str(), O_RDONLY);
        ASSERT_GE(fifo, 0);
        std::string received;
        char buffer[65536];
        for (ssize_t n; (n = read(fifo, buffer, sizeof(buffer))) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
        close(fifo);
        const RunResult run = Wait(pid, outFd, errFd);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"fifo", "in.wav"}));
        if (c.format == 0) {
            EXPECT_EQ(received.size(), 0u);
            EXPECT_NE(run.err.find("cannot be streamed to a pipe or device"), std::string::npos) << run.err;
            continue;
        }
        WriteFile(dir / "received", received);
        const Audio out = ReadAudio(dir / "received", 16);
        EXPECT_EQ(out.info.format, c.format);
        EXPECT_EQ(out.info.frames, 30000);
    }
}

// A symbolic link is followed as cp follows it: the target gets the audio, the link stays a link.
TEST(HostOutputs, ALinkIsFollowedToItsTarget)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 4000, 3));
    mkdir((dir / "real").c_str(), 0755);
    mkdir((dir / "links").c_str(), 0755);
    // An existing target through two links, one of them relative.
    WriteFile(dir / "real/old.wav", "previous");
    ASSERT_EQ(symlink("../real/old.wav", (dir / "links/hop.wav").c_str()), 0);
    ASSERT_EQ(symlink((dir / "links/hop.wav").c_str(), (dir / "out.wav").c_str()), 0);
    RunResult run = RunTool({"-q", dir / "in.wav", dir / "out.wav"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("already exists"), std::string::npos) << run.err;
    run = RunTool({"-q", "-f", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(IsLink(dir / "out.wav"));
    EXPECT_TRUE(IsLink(dir / "links/hop.wav"));
    EXPECT_EQ(ReadAudio(dir / "real/old.wav", 16).info.frames, 4000);
    EXPECT_EQ(ListDir(dir / "real"), std::vector<std::string>{"old.wav"});
    EXPECT_EQ(ListDir(dir / "links"), std::vector<std::string>{"hop.wav"});

    // A dangling link: its target is created, no --force needed.
    ASSERT_EQ(symlink("real/new.wav", (dir / "dangling.wav").c_str()), 0);
    run = RunTool({"-q", dir / "in.wav", dir / "dangling.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(IsLink(dir / "dangling.wav"));
    EXPECT_EQ(ReadAudio(dir / "real/new.wav", 16).info.frames, 4000);

    // A link to the input is still the input.
    ASSERT_EQ(symlink("in.wav", (dir / "self.wav").c_str()), 0);
    run = RunTool({"-q", "-f", dir / "in.wav", dir / "self.wav"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("is the input file"), std::string::npos) << run.err;
}

// Without --force, a file that appears at OUTPUT while the job runs is not replaced: the final rename refuses.
TEST(HostOutputs, AnOutputThatAppearsMeanwhileIsKept)
{
    TempDir dir;
    const StalledRun stalled = StartStalled(dir, {"-q", dir / "pipe.wav", dir / "out/result.wav"}, 1);
    ASSERT_GE(stalled.pid, 0);
    const std::string& source = stalled.source;
    WriteFile(dir / "out/result.wav", "made meanwhile");
    ASSERT_EQ(write(stalled.pipe, source.data() + source.size() / 2, source.size() - source.size() / 2),
              static_cast<ssize_t>(source.size() - source.size() / 2));
    close(stalled.pipe);
    const RunResult run = Wait(stalled.pid, stalled.outFd, stalled.errFd);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("result.wav: already exists"), std::string::npos) << run.err;
    EXPECT_EQ(ReadBytes(dir / "out/result.wav"), "made meanwhile");
    EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{"result.wav"});
}

// A new output gets what the umask gives; a replaced one keeps its mode (a private file stays private) and, for
// root, its owner.
TEST(HostOutputs, PermissionsOfNewAndReplacedFiles)
{
    struct Case {
        int umask;
        int existingMode; // -1: no file there
        mode_t expected;
    };
    const Case cases[] = {{022, -1, 0644},   {077, -1, 0600},   {002, -1, 0664},
                          {022, 0600, 0600}, {077, 0664, 0664}, {022, 0640, 0640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << c.umask << " existing " << c.existingMode);
        TempDir dir;
        WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 2000, 4));
        if (c.existingMode >= 0) {
            WriteFile(dir / "out.wav", "old");
            chmod((dir / "out.wav").c_str(), static_cast<mode_t>(c.existingMode));
        }
        RunOptions options;
        options.umask = c.umask;
        const RunResult run = RunTool({"-q", "-f", dir / "in.wav", dir / "out.wav"}, options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ModeOf(dir / "out.wav"), c.expected);
    }
    if (geteuid() != 0) return;
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 2000, 4));
    WriteFile(dir / "out.wav", "old");
    ASSERT_EQ(chown((dir / "out.wav").c_str(), 65534, 65534), 0);
    ASSERT_EQ(RunTool({"-q", "-f", dir / "in.wav", dir / "out.wav"}).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "out.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

// Names up to the file system's 255 bytes work although the temporary name is longer than the output's.
TEST(HostOutputs, LongNamesAreWritten)
{
    for (const std::size_t length : {200u, 238u, 239u, 250u, 255u}) {
        SCOPED_TRACE(length);
        TempDir dir;
        WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 2000, 5));
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const RunResult run = RunTool({"-q", dir / "in.wav", dir / name});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadAudio(dir / name, 16).info.frames, 2000);
        EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.wav", name}));
    }
}

// "-" is standard input and output; the summary and --json then go to stderr. "./-" is a file named "-".
TEST(HostStreams, DashReadsStandardInputAndWritesStandardOutput)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 20000, 6));
    const Audio source = ReadAudio(dir / "in.wav", 16);
    const auto expected = LimitDirect(source.samples, 16, 48000, false, false);

    // Standard input a regular file, standard output a pipe: AU streams.
    RunOptions fromFile;
    fromFile.stdinPath = dir / "in.wav";
    RunResult run = RunTool({"--json", "-t", "au", "-", "-"}, fromFile);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.rfind("{\"input\": \"-\", \"output\": \"-\"", 0), 0u) << run.err;
    WriteFile(dir / "received.au", run.out);
    Audio out = ReadAudio(dir / "received.au", 16);
    EXPECT_EQ(out.info.frames, 20000);
    EXPECT_EQ(FirstDifference(out.samples, expected), -1);

    // Standard input a pipe: the summary goes to stderr, the audio to stdout.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    RunOptions fromPipe;
    fromPipe.stdinPath = dir / "fifo";
    int outFd = -1;
    int errFd = -1;
    const pid_t pid = StartTool({"-t", "flac", "-", "-"}, fromPipe, &outFd, &errFd);
    std::thread feeder([&] {
        const int fifo = open((dir / "fifo").c_str(), O_WRONLY);
        const std::string bytes = ReadBytes(dir / "in.wav");
        EXPECT_EQ(write(fifo, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fifo);
    });
    std::string audio;
    char buffer[65536];
    for (ssize_t n; (n = read(outFd, buffer, sizeof(buffer))) > 0;)
        audio.append(buffer, static_cast<std::size_t>(n));
    feeder.join();
    run = Wait(pid, outFd, errFd);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("- -> - (FLAC, 16-bit PCM)"), std::string::npos) << run.err;
    WriteFile(dir / "received.flac", audio);
    out = ReadAudio(dir / "received.flac", 16);
    EXPECT_EQ(FirstDifference(out.samples, expected), -1);

    // /dev/stdout and /proc/self/fd/1 are the open standard output, written into: a pipe takes a streaming
    // container, a regular file any (and stays the same file).
    for (const char* name : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        run = RunTool({"-q", "-t", "au", dir / "in.wav", name});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        WriteFile(dir / "received.au", run.out);
        EXPECT_EQ(FirstDifference(ReadAudio(dir / "received.au", 16).samples, expected), -1);
        RunOptions toFile;
        toFile.stdoutPath = dir / "stdout.wav";
        WriteFile(dir / "stdout.wav", "");
        struct stat before {};
        ASSERT_EQ(stat((dir / "stdout.wav").c_str(), &before), 0);
        run = RunTool({"-q", dir / "in.wav", name}, toFile);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        struct stat after {};
        ASSERT_EQ(stat((dir / "stdout.wav").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(FirstDifference(ReadAudio(dir / "stdout.wav", 16).samples, expected), -1);
    }

    // A file named "-".
    RunOptions inDir;
    inDir.workDir = dir.Path();
    WriteAudio(dir / "-", WAV16, 2, 48000, Program(2 * 3000, 6));
    run = RunTool({"-q", "./-", "dash-out.wav"}, inDir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadAudio(dir / "dash-out.wav", 16).info.frames, 3000);
    run = RunTool({"-q", "in.wav", "./-", "-f"}, inDir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadAudio(dir / "-", 16).info.frames, 20000);
}

// Outputs named by a descriptor the shell opened (/dev/fd/N, /proc/self/fd/N): the open file is written into,
// never replaced by a rename, also when its name is gone; a pipe takes a streaming container; a descriptor that
// is not open is an error with a message. (Linux opens /dev/fd/N afresh, with the mode asked for, not the
// descriptor's: one open for reading only is written all the same.)
TEST(HostOutputs, DescriptorNamesWriteIntoTheOpenFile)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 6000, 12));
    const auto expected = LimitDirect(ReadAudio(dir / "in.wav", 16).samples, 16, 48000, false, false);
    const std::string tool = ORVO_HOST_BINARY;
    struct Case {
        const char* name;
        std::string script; // run by bash in the test's folder; $T is the tool, the audio read back is got.wav
        int status;
        const char* message; // null: the audio is in got.wav
    };
    const Case cases[] = {
        {"/dev/fd/3 a file",
         "exec 3<>out.wav; ino=$(stat -c %i out.wav); \"$T\" -q in.wav /dev/fd/3; s=$?; "
         "[ \"$(stat -c %i out.wav)\" = \"$ino\" ] || s=99; cp out.wav got.wav; exit $s",
         0, nullptr},
        {"/proc/self/fd/7 a file",
         "exec 7<>out.wav; ino=$(stat -c %i out.wav); \"$T\" -q in.wav /proc/self/fd/7; "
         "s=$?; [ \"$(stat -c %i out.wav)\" = \"$ino\" ] || s=99; cp out.wav got.wav; exit $s",
         0, nullptr},
        {"/dev/fd/3 a file whose name is gone",
         "exec 3<>out.wav; rm out.wav; \"$T\" -q in.wav /dev/fd/3; s=$?; cat /dev/fd/3 >got.wav; exit $s", 0, nullptr},
        {"/dev/fd/3 a pipe",
         "{ \"$T\" -q -t au in.wav /dev/fd/3 3>&1 >&2; echo $? >status; } | cat >got.wav; "
         "exit $(cat status)",
         0, nullptr},
        {"/dev/fd/9 not open", "exec 9>&-; \"$T\" -q in.wav /dev/fd/9", 2, "/dev/fd/9: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* file : {"out.wav", "got.wav", "status"})
            unlink((dir / file).c_str());
        const std::string command =
            "cd '" + dir.Path() + "' && T='" + tool + "' bash -c '" + c.script + "' 2>stderr.txt </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        const std::string err = ReadBytes(dir / "stderr.txt");
        EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
        if (WEXITSTATUS(status) != c.status) continue;
        if (c.message != nullptr) {
            EXPECT_EQ(err.rfind(std::string("orvolimit: error: ") + c.message, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(FirstDifference(ReadAudio(dir / "got.wav", 16).samples, expected), -1);
        }
        const auto listed = ListDir(dir.Path());
        for (const std::string& name : listed)
            EXPECT_TRUE(name == "in.wav" || name == "out.wav" || name == "got.wav" || name == "status" ||
                        name == "stderr.txt")
                << name;
    }
}

// CAF, which libsndfile cannot read from a pipe, is named as such; a pipe's input that ends before its header's
// size (or FLAC's stream info) says is truncated.
TEST(HostStreams, PipedInputProblemsAreNamed)
{
    struct Case {
        const char* name;
        int format;
        std::size_t keepBytes; // 0: all
        const char* message;   // null: limited in full
    };
    const Case cases[] = {
        {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 30000, "-: truncated: the audio ends after "},
        {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 0, "-: cannot read CAF from a pipe; give a file"},
        {"wav", WAV16, 60000, "-: truncated: the audio ends after 14989 of the 20000 frames"},
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 60000, "-: truncated"},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 60000, "-: truncated"},
        {"whole.wav", WAV16, 0, nullptr},
        {"whole.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 0, nullptr},
        {"whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteAudio(dir / "in", c.format, 2, 48000, Program(2 * 20000, 7));
        std::string bytes = ReadBytes(dir / "in");
        if (c.keepBytes != 0) bytes.resize(c.keepBytes);
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        RunOptions options;
        options.stdinPath = dir / "fifo";
        int outFd = -1;
        int errFd = -1;
        const pid_t pid = StartTool({"-q", "-", dir / "out.wav"}, options, &outFd, &errFd);
        const int fifo = open((dir / "fifo").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        // The tool may stop reading early; the rest is not its business.
        signal(SIGPIPE, SIG_IGN);
        const ssize_t ignored = write(fifo, bytes.data(), bytes.size());
        (void)ignored;
        close(fifo);
        const RunResult run = Wait(pid, outFd, errFd);
        if (c.message == nullptr) {
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(ReadAudio(dir / "out.wav", 16).info.frames, 20000);
            continue;
        }
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"fifo", "in"}));
    }
}

// The reader of standard output going away, or a full standard output, is an error (exit 2), not success and
// not death by SIGPIPE; no temporary file is left.
TEST(HostStreams, AClosedOrFullStandardOutputFails)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 200000, 8));

    int outFd = -1;
    int errFd = -1;
    pid_t pid = StartTool({"-q", "-t", "au", dir / "in.wav", "-"}, {}, &outFd, &errFd);
    close(outFd);
    RunResult run = Wait(pid, open("/dev/null", O_RDONLY), errFd);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err.rfind("orvolimit: error: -: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("roken pipe"), std::string::npos) << run.err;

    // The summary after a written file: its loss is reported.
    pid = StartTool({"--json", dir / "in.wav", dir / "out.wav"}, {}, &outFd, &errFd);
    close(outFd);
    run = Wait(pid, open("/dev/null", O_RDONLY), errFd);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("standard output: the output was written, but not its summary"), std::string::npos)
        << run.err;

    if (Exists("/dev/full")) {
        RunOptions full;
        full.stdoutPath = "/dev/full";
        run = RunTool({"--json", "-f", dir / "in.wav", dir / "out.wav"}, full);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// Every terminating signal removes the unfinished output and ends the run by the signal at once, also while the
// reading thread waits on a stalled pipe (the writer keeps it open and sends nothing more).
TEST(HostSignals, EveryTerminatingSignalRemovesTheOutputPromptly)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        const StalledRun stalled = StartStalled(dir, {dir / "pipe.wav", dir / "out/result.wav"}, 1);
        ASSERT_GE(stalled.pid, 0);
        kill(stalled.pid, signal);
        // The pipe stays open until the tool has gone.
        const RunResult result = Wait(stalled.pid, stalled.outFd, stalled.errFd);
        close(stalled.pipe);
        EXPECT_EQ(result.signal, signal) << result.err;
        EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
        EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{});
    }
}

// Only the libraries' messages are kept quiet: descriptor 2 stays the caller's while the job runs, so what writes
// to it directly (a sanitizer's report, the C library's fatal errors) is seen, and an OUTPUT of /dev/stderr gets
// the audio.
TEST(HostStreams, StandardErrorStaysTheCallersWhileTheJobRuns)
{
    TempDir dir;
    const StalledRun stalled = StartStalled(dir, {dir / "pipe.wav", dir / "out/result.wav"}, 1);
    ASSERT_GE(stalled.pid, 0);
    auto link = [](const std::string& path) {
        char target[256] = {};
        const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    const std::string seen = link("/proc/" + std::to_string(stalled.pid) + "/fd/2");
    const std::string ours = link("/proc/self/fd/" + std::to_string(stalled.errFd));
    const std::string rest = stalled.source.substr(stalled.source.size() / 2);
    EXPECT_EQ(write(stalled.pipe, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(stalled.pipe);
    const RunResult result = Wait(stalled.pid, stalled.outFd, stalled.errFd);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(seen, ours) << "the tool's descriptor 2 is not the stderr it was given";

    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 1000, 4));
    const RunResult toStderr = RunTool({"-q", "-t", "au", dir / "in.wav", "/dev/stderr"});
    EXPECT_EQ(toStderr.exitCode, 0) << toStderr.err;
    EXPECT_EQ(toStderr.err.rfind(".snd", 0), 0u) << "the AU stream's magic on stderr";
}

// A failed write ends the run at once even while the input pipe is stalled.
TEST(HostSignals, AWriteErrorEndsTheRunWhileTheInputStalls)
{
    TempDir dir;
    WriteAudio(dir / "source.wav", WAV24, 2, 48000, Program(2 * 96000, 10));
    const std::string source = ReadBytes(dir / "source.wav");
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
    RunOptions limited;
    limited.fileSizeLimit = 40000;
    int outFd = -1;
    int errFd = -1;
    const pid_t pid = StartTool({"-q", dir / "pipe.wav", dir / "out.wav"}, limited, &outFd, &errFd);
    const int pipe = open((dir / "pipe.wav").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    // The tool may fail and go before it took all of it: that is a broken pipe here, not a signal that kills the
    // test.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    for (std::size_t sent = 0; sent < 200000;) {
        const ssize_t n = write(pipe, source.data() + sent, 200000 - sent);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_TRUE(n > 0 || errno == EPIPE) << std::strerror(errno);
        if (n < 0) break;
        sent += static_cast<std::size_t>(n);
    }
    sigaction(SIGPIPE, &previous, nullptr);
    // The tool must end by itself while the pipe stays open (the guard turns a hang into a failure).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ended = std::chrono::steady_clock::now() < deadline;
    close(pipe);
    if (!ended) waitpid(pid, &status, 0);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    char buffer[4096];
    const ssize_t n = read(errFd, buffer, sizeof(buffer));
    const std::string err(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_NE(err.find("out.wav: write failed: File too large"), std::string::npos) << err;
    close(outFd);
    close(errFd);
    EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"pipe.wav", "source.wav"}));
}

} // namespace
