// orvolimit when the system fails it: a read, write, flush or close of its own files that fails (an I/O error, a
// full disk) ends that file with status 2 and leaves nothing behind, wherever it happens, also inside what
// libsndfile and the encoders do for us. The faults come from a library preloaded into the real binary
// (FaultShim.cpp), so what is checked are the system calls themselves.
#include "host/HostHarness.h"

#include "support/Signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace host_test;

struct Fault {
    std::string call; // read, write, fsync or close (see FaultShim.cpp)
    std::string path; // text in the path of the descriptors it is on
    long at = 0;      // the matching call that fails, 1-based; 0: only count them
    bool sticky = false;
    std::string error = "EIO";
};

std::string Describe(const Fault& fault)
{
    return fault.call + " #" + std::to_string(fault.at) + (fault.sticky ? " on" : "") + " of " + fault.path + " (" +
           fault.error + ")";
}

RunOptions WithFault(const Fault& fault, const std::string& countFile = "")
{
    RunOptions options;
    options.env = {"LD_PRELOAD=" ORVO_FAULT_SHIM,
                   "ORVO_FAULT_PATH=" + fault.path,
                   "ORVO_FAULT_CALL=" + fault.call,
                   "ORVO_FAULT_AT=" + std::to_string(fault.at),
                   std::string("ORVO_FAULT_STICKY=") + (fault.sticky ? "1" : "0"),
                   "ORVO_FAULT_ERRNO=" + fault.error};
    if (!countFile.empty()) options.env.push_back("ORVO_FAULT_COUNT=" + countFile);
    // Under AddressSanitizer the shim is loaded before the sanitizer's runtime, which is harmless here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    return options;
}

// How many calls a clean run makes that match the fault's kind and path.
long CountCalls(const std::vector<std::string>& args, Fault fault, const TempDir& scratch)
{
    fault.at = 0;
    const std::string countFile = scratch / ("count-" + fault.call);
    const RunResult run = RunTool(args, WithFault(fault, countFile));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::ifstream in(countFile);
    long count = -1;
    in >> count;
    EXPECT_GT(count, 0) << "no " << fault.call << " on " << fault.path << " seen";
    return count;
}

// The fault points worth trying among count calls: the first ones, the middle, the last ones.
std::vector<long> Points(long count, long leading)
{
    std::set<long> points;
    for (long i = 1; i <= std::min(count, leading); ++i)
        points.insert(i);
    for (long at : {count / 2, count - 1, count})
        if (at >= 1) points.insert(at);
    return {points.begin(), points.end()};
}

// Runs jobs on a few threads; each returns its failures as text (gtest's assertions are not used off the
// main thread).
void RunAll(std::vector<std::function<std::string()>> jobs)
{
    const unsigned width = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::string> failures(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < width; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < jobs.size();)
                failures[i] = jobs[i]();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : failures)
        if (!failure.empty()) ADD_FAILURE() << failure;
}

constexpr const char* CONTAINERS[] = {"flac", "ogg", "opus", "mp3", "wav", "aiff", "caf"};

// One file per container, with writes failing at the first, middle and last ones, with a full disk from the
// middle on, with the flush and the close failing, and with each of the first reads of the input failing (a
// 16-bit WAV, whose header is parsed in the first reads; FLAC, MP3 and Ogg inputs too, read by their
// decoders). Every run fails as a file error and leaves no output and no temporary file.
TEST(HostFaults, EveryFailedReadWriteFlushOrCloseFailsTheFile)
{
    TempDir dir;
    const std::vector<float> audio = Program(2 * 48000 * 3 / 2, 4);
    // 16-bit stereo: WAV to WAV takes the raw path, whose bytes bypass libsndfile's conversions.
    WriteAudio(dir / "source.wav", WAV16, 2, 48000, audio);
    WriteAudio(dir / "source.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, audio);
    WriteAudio(dir / "source.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 48000, audio);
    WriteAudio(dir / "source.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 48000, audio);
    struct Run {
        std::string input;
        std::string extension;
        Fault fault;
        std::string what;
    };
    std::vector<Run> runs;
    auto plan = [&](const std::string& input, const std::string& ext, bool writes) {
        SCOPED_TRACE(input + " to " + ext);
        const std::string output = "limited." + ext;
        const std::vector<std::string> args{"-q", dir / input, dir / output};
        const long reads = CountCalls(args, {"read", input}, dir);
        unlink((dir / output).c_str());
        for (long at : Points(reads, 12))
            runs.push_back({input, ext, {"read", input, at}, "read"});
        if (!writes) return;
        const long written = CountCalls(args, {"write", output}, dir);
        unlink((dir / output).c_str());
        EXPECT_EQ(CountCalls(args, {"fsync", output}, dir), 1);
        unlink((dir / output).c_str());
        EXPECT_EQ(CountCalls(args, {"close", output}, dir), 1);
        unlink((dir / output).c_str());
        for (long at : Points(written, 2))
            runs.push_back({input, ext, {"write", output, at}, "write"});
        runs.push_back({input, ext, {"write", output, std::max(written / 2, 1L), true, "ENOSPC"}, "write"});
        runs.push_back({input, ext, {"fsync", output, 1}, "flush"});
        runs.push_back({input, ext, {"close", output, 1}, "close"});
    };
    for (const char* extension : CONTAINERS)
        plan("source.wav", extension, true);
    for (const char* input : {"source.flac", "source.mp3", "source.ogg"})
        plan(input, "wav", false);
    ASSERT_FALSE(HasFailure());

    std::vector<std::function<std::string()>> jobs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        jobs.push_back([&, i]() -> std::string {
            const Run& r = runs[i];
            const std::string folder = dir / ("run" + std::to_string(i));
            if (mkdir(folder.c_str(), 0755) != 0) return "mkdir " + folder;
            const RunResult run =
                RunTool({"-q", dir / r.input, folder + "/limited." + r.extension}, WithFault(r.fault));
            std::ostringstream problems;
            if (run.exitCode != 2) problems << "status " << run.exitCode << "; ";
            if (run.err.find("orvolimit: error: ") == std::string::npos ||
                run.err.find(r.what + " failed: ") == std::string::npos ||
                run.err.find("No Error") != std::string::npos)
                problems << "message; ";
            if (!ListDir(folder).empty()) problems << "left " << ListDir(folder).front() << "; ";
            if (problems.tellp() == 0) return "";
            return r.input + " to " + r.extension + ", " + Describe(r.fault) + ": " + problems.str() + run.err;
        });
    }
    RunAll(std::move(jobs));
}

// A batch (several inputs, -o) where one file's writes or reads fail: that file fails and leaves nothing, the
// others are written exactly as in a clean batch, and the batch reports one failure.
TEST(HostFaults, AFaultInABatchFailsOnlyItsFile)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"})
        WriteAudio(dir / "in/" + name + ".wav", WAV16, 2, 48000, Program(2 * 48000, name[0]));
    auto args = [&](const std::string& out) {
        return std::vector<std::string>{
            "--json", "-j", "2", "-t", "flac", "-o", out, dir / "in/a.wav", dir / "in/b.wav", dir / "in/c.wav"};
    };
    const RunResult clean = RunTool(args(dir / "clean"));
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    const long writes = CountCalls(args(dir / "counted-w"), {"write", "b.flac"}, dir);
    const long reads = CountCalls(args(dir / "counted-r"), {"read", "b.wav"}, dir);

    std::vector<Fault> faults;
    for (long at : {1L, writes / 2, writes})
        faults.push_back({"write", "b.flac", at});
    faults.push_back({"write", "b.flac", writes / 2, true, "ENOSPC"});
    faults.push_back({"close", "b.flac", 1});
    for (long at : {1L, 7L, 8L, reads})
        faults.push_back({"read", "b.wav", at});
    int index = 0;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(Describe(fault));
        const std::string out = dir / ("out" + std::to_string(index++));
        const RunResult run = RunTool(args(out), WithFault(fault));
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.out.find("\"failed\": 1,"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("orvolimit: error: "), std::string::npos) << run.err;
        EXPECT_EQ(ListDir(out), (std::vector<std::string>{"a.flac", "c.flac"})) << run.err;
        for (const char* name : {"a.flac", "c.flac"})
            EXPECT_EQ(ReadBytes(out + "/" + name), ReadBytes(dir / "clean/" + name)) << name;
    }
}

// The reason of a failed open is the file's own also when many fail at once on parallel jobs (libsndfile keeps
// it in one variable for the whole process): each is what a run of that file alone says.
TEST(HostFaults, ParallelFailuresKeepTheirOwnReasons)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    std::vector<std::string> inputs;
    for (int i = 0; i < 48; ++i) {
        const std::string path = dir / ("in/f" + std::to_string(i) + ".wav");
        // Three kinds of damage, each with its own reason: no audio at all, a WAV header cut short, and an AIFF
        // header without its chunks.
        std::string bytes;
        if (i % 3 == 0) bytes = std::string(300, static_cast<char>('a' + i % 26));
        if (i % 3 == 1) bytes = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
        if (i % 3 == 2)
            bytes = std::string("FORM\x00\x00\x00\x04"
                                "AIFF",
                                12);
        WriteFile(path, bytes);
        inputs.push_back(path);
    }
    std::map<std::string, std::string> alone;
    for (int kind = 0; kind < 3; ++kind) {
        const RunResult run = RunTool({"-q", inputs[kind], dir / "alone.wav"});
        ASSERT_EQ(run.exitCode, 2) << run.err;
        alone[inputs[kind]] = run.err.substr(run.err.find(": ", run.err.find(inputs[kind])) + 2);
    }
    ASSERT_EQ((std::set<std::string>{alone[inputs[0]], alone[inputs[1]], alone[inputs[2]]}).size(), 3u);
    std::vector<std::string> args{"-q", "-j", "8", "-o", dir / "out"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    for (int round = 0; round < 3; ++round) {
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2);
        for (int i = 0; i < 48; ++i) {
            const std::string expected = "orvolimit: error: " + inputs[i] + ": " + alone[inputs[i % 3]];
            EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\nin:\n" << run.err;
        }
        EXPECT_EQ(run.err.find("No Error"), std::string::npos) << run.err;
    }
}

// The tool with bytes fed to its standard input through a FIFO (a pipe, not a file).
RunResult RunFed(const std::vector<std::string>& args, const std::string& bytes, const TempDir& dir,
                 RunOptions options = {})
{
    const std::string fifo = dir / "fed.fifo";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0644) != 0) return {};
    options.stdinPath = fifo;
    int outFd = -1;
    int errFd = -1;
    const pid_t pid = StartTool(args, options, &outFd, &errFd);
    std::thread feeder([&] {
        const int to = open(fifo.c_str(), O_WRONLY);
        if (to < 0) return;
        // The tool may stop reading early.
        signal(SIGPIPE, SIG_IGN);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(to, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(to);
    });
    RunResult run = Wait(pid, outFd, errFd);
    feeder.join();
    return run;
}

// A pipe's input is read by a thread of orvolimit's own: a read that fails there, the first one (which tells
// the container) or a later one, fails the file as a read error too, for libsndfile's readers (WAV) and for
// FLAC, read through the virtual I/O.
TEST(HostFaults, AFailedReadOfAnInputPipeFailsTheFile)
{
    TempDir dir;
    const std::vector<float> audio = Program(2 * 48000, 5);
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, audio);
    WriteAudio(dir / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, audio);
    for (const char* input : {"in.wav", "in.flac"}) {
        for (long at : {1L, 2L, 3L}) {
            const Fault fault{"read", "fed.fifo", at};
            SCOPED_TRACE(std::string(input) + ", " + Describe(fault));
            const std::string out = dir / "out";
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
            const RunResult run =
                RunFed({"-q", "-", out + "/limited.wav"}, ReadBytes(dir / input), dir, WithFault(fault));
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_NE(run.err.find("orvolimit: error: -: read failed: Input/output error"), std::string::npos)
                << run.err;
            EXPECT_EQ(ListDir(out), std::vector<std::string>{});
            rmdir(out.c_str());
        }
    }
}

int AvailableCpus()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// A thread that cannot be started (a process or memory limit: pthread_create fails, each start in turn, once or
// from then on) is no crash: a file, a batch at -j 3 and a loudness target are written all the same, with the
// same audio, and a target out of reach for a 1-frame file in a batch ends as it does with every thread (its
// worker and its meter's thread refused, the build before the budget's crews died of SIGABRT and SIGSEGV); a
// pipe, which needs its reading thread, fails with the reason and leaves nothing behind.
TEST(HostFaults, AThreadThatCannotStartIsNoCrash)
{
    TempDir dir;
    WriteAudio(dir / "long.wav", WAV24, 2, 48000, Program(2 * 150000, 8));
    WriteAudio(dir / "swells.wav", WAVFLOAT, 2, 48000, Swells(48000, 8, 2, 9));
    WriteAudio(dir / "frame.wav", WAV16, 1, 48000, {0.5f});
    std::vector<std::string> batch{"-q", "-j", "3", "-o", dir / "out"};
    for (const char* name : {"a", "b", "c", "d"}) {
        WriteAudio(dir / (std::string(name) + ".wav"), WAV16, 2, 44100, Program(2 * 120000, name[0]));
        batch.push_back(dir / (std::string(name) + ".wav"));
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool piped; // long.wav on standard input
        int status = 0;
    };
    const std::string out = dir / "out";
    const Case cases[] = {
        {"a file", {"-q", dir / "long.wav", out + "/long.wav"}, false},
        {"a batch", batch, false},
        {"a loudness target", {"-q", "--target-loudness", "-17", dir / "swells.wav", out + "/swells.wav"}, false},
        {"a pipe", {"-q", "-", out + "/long.wav"}, true},
        {"a 1-frame file's target in a batch", {"--target-loudness", "-14", "-o", out, dir / "frame.wav"}, false, 4},
    };
    const auto run = [&](const Case& c, const RunOptions& options) {
        return c.piped ? RunFed(c.args, ReadBytes(dir / "long.wav"), dir, options) : RunTool(c.args, options);
    };
    const auto written = [&] {
        std::map<std::string, std::vector<std::uint8_t>> audio;
        for (const std::string& name : ListDir(out))
            audio[name] = ReadAudio(out + "/" + name, 32).samples; // a float WAV's PEAK chunk holds the time
        return audio;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        const std::string countFile = dir / "count-thread";
        const RunResult clean = run(c, WithFault({"thread", "any"}, countFile));
        ASSERT_EQ(clean.exitCode, c.status) << clean.err;
        const auto expected = written();
        std::ifstream in(countFile);
        long starts = 0;
        in >> starts;
        // The tool's budget is this process's CPUs: with one, a file and a target start no threads at all.
        ASSERT_GE(starts, AvailableCpus() > 1 ? 1 : 0);
        for (long at = 1; at <= starts; ++at) {
            for (const bool sticky : {false, true}) {
                const Fault fault{"thread", "any", at, sticky, "EAGAIN"};
                SCOPED_TRACE(Describe(fault));
                std::filesystem::remove_all(out);
                ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
                const RunResult faulty = run(c, WithFault(fault));
                if (c.piped && at == 1) { // the reading thread is the run's first
                    EXPECT_EQ(faulty.exitCode, 2) << faulty.err;
                    EXPECT_EQ(faulty.err,
                              "orvolimit: error: -: cannot start a thread: Resource temporarily unavailable\n");
                    EXPECT_EQ(ListDir(out), std::vector<std::string>{});
                    continue;
                }
                EXPECT_EQ(faulty.exitCode, clean.exitCode) << faulty.err;
                EXPECT_EQ(faulty.err, clean.err);
                EXPECT_EQ(written(), expected);
            }
        }
    }
}

// The same under a real limit: with the address space too small for some of its thread stacks or buffers
// (RLIMIT_AS from 12 MB up, where the tool starts to load), a file, a batch at -j 3 and a loudness target are
// written with the same audio or fail with a message each and leave nothing behind, never dying of a signal.
// (The sanitizers reserve terabytes of address space: no such limit is possible under them.)
TEST(HostFaults, AnAddressSpaceLimitIsNoCrash)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
#endif
#endif
    TempDir dir;
    WriteAudio(dir / "long.wav", WAV24, 2, 48000, Program(2 * 150000, 8));
    WriteAudio(dir / "short.wav", WAV16, 2, 44100, Program(2 * 30000, 3));
    WriteAudio(dir / "swells.wav", WAVFLOAT, 2, 48000, Swells(48000, 8, 2, 9));
    const std::string out = dir / "out";
    const std::vector<std::string> cases[] = {
        {"-q", dir / "long.wav", out + "/long.wav"},
        {"-q", "-j", "3", "-o", out, dir / "long.wav", dir / "short.wav"},
        {"-q", "--target-loudness", "-17", dir / "swells.wav", out + "/swells.wav"},
    };
    const auto written = [&] {
        std::map<std::string, std::vector<std::uint8_t>> audio;
        for (const std::string& name : ListDir(out))
            audio[name] = ReadAudio(out + "/" + name, 32).samples;
        return audio;
    };
    int loaded = 0;
    for (const auto& args : cases) {
        SCOPED_TRACE(args[args.size() - 2]);
        std::filesystem::remove_all(out);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        const RunResult clean = RunTool(args);
        ASSERT_EQ(clean.exitCode, 0) << clean.err;
        const auto expected = written();
        for (int megabytes = 12; megabytes <= 40; ++megabytes) {
            SCOPED_TRACE(testing::Message() << megabytes << " MB");
            std::filesystem::remove_all(out);
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
            RunOptions options;
            options.addressSpaceLimit = std::int64_t{megabytes} << 20;
            const RunResult run = RunTool(args, options);
            EXPECT_EQ(run.signal, 0) << run.err;
            if (run.exitCode == 127 && run.err.find("error while loading shared libraries") != std::string::npos)
                continue; // too small to load at all
            ++loaded;
            // A batch's file fails alone: the others are written all the same.
            const auto got = written();
            for (const auto& [name, audio] : got)
                EXPECT_EQ(audio, expected.at(name)) << name;
            std::istringstream lines(run.err);
            std::size_t errors = 0;
            for (std::string line; std::getline(lines, line); ++errors)
                EXPECT_EQ(line.rfind("orvolimit: error: ", 0), 0u) << line;
            EXPECT_EQ(errors, expected.size() - got.size()) << run.err;
            EXPECT_EQ(run.exitCode, got.size() == expected.size() ? 0 : 2) << run.err;
        }
    }
    EXPECT_GT(loaded, 0) << "no limit let the tool load";
}

// Every sample libsndfile decodes, as float bytes: a piped MP3's length is only libsndfile's estimate.
std::vector<std::uint8_t> DecodeAll(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
    std::vector<std::uint8_t> bytes;
    for (sf_count_t n; (n = sf_readf_float(file, block.data(), 4096)) > 0;) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(block.data());
        bytes.insert(bytes.end(), at, at + n * info.channels * static_cast<sf_count_t>(sizeof(float)));
    }
    sf_close(file);
    return bytes;
}

// Every container orvolimit streams into a pipe is a complete file of its kind: libsndfile (orvolimit's own
// reader), ffmpeg, and the format's own tool where there is one decode it to the audio of the same output
// written to a file. A stream cannot carry MP3's header that tells decoders to skip the encoder's delay (it is
// filled in last, at the start), so a piped MP3 decodes to a silent frame and that delay first, then the same
// audio.
TEST(HostPipes, StreamedContainersDecodeAsTheFileOutput)
{
    if (!HaveTool("ffmpeg") || !HaveTool("flac") || !HaveTool("sox")) GTEST_SKIP() << "decoders missing";
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 48000 * 2, 9));
    struct Case {
        const char* extension;
        const char* nativeDecoder; // a command decoding "%s" to 32-bit float little-endian on stdout
        std::size_t leadingFrames; // what the piped stream decodes to before the file's audio
        bool readFromPipe;         // libsndfile 1.2.0's MP3 reader reads outside its buffer on a pipe
    };
    const Case cases[] = {
        {"au", "sox -t au %s -t f32 -e floating-point -", 0, true},
        {"flac", "flac -d -s -c --force-raw-format --endian=little --sign=signed %s", 0, true},
        {"ogg", "sox -t ogg %s -t f32 -e floating-point -", 0, true},
        {"opus", nullptr, 0, true},
        {"mp3", nullptr, 1152 + 1105, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string piped = dir / (std::string("piped.") + c.extension);
        const std::string file = dir / (std::string("file.") + c.extension);
        const RunResult run = RunTool({"-q", "-t", c.extension, dir / "in.wav", "-"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        WriteFile(piped, run.out);
        ASSERT_EQ(RunTool({"-q", dir / "in.wav", file}).exitCode, 0);

        const std::vector<std::uint8_t> fromFile = DecodeAll(file);
        const std::vector<std::uint8_t> fromPipe = DecodeAll(piped);
        ASSERT_FALSE(fromFile.empty());
        const std::size_t lead = c.leadingFrames * 2 * sizeof(float);
        ASSERT_GE(fromPipe.size(), lead + fromFile.size());
        EXPECT_TRUE(std::equal(fromFile.begin(), fromFile.end(), fromPipe.begin() + static_cast<std::ptrdiff_t>(lead)));
        // The silent frame is the one the header would have gone into.
        const std::size_t silent = c.leadingFrames == 0 ? 0 : 1152 * 2 * sizeof(float);
        EXPECT_TRUE(std::all_of(fromPipe.begin(), fromPipe.begin() + static_cast<std::ptrdiff_t>(silent),
                                [](std::uint8_t b) { return b == 0; }));

        const std::string ffmpeg = "ffmpeg -v error -i %s -f f32le -";
        for (const char* decoder : {ffmpeg.c_str(), c.nativeDecoder}) {
            if (decoder == nullptr) continue;
            SCOPED_TRACE(decoder);
            char pipedCommand[512];
            char fileCommand[512];
            std::snprintf(pipedCommand, sizeof(pipedCommand), decoder, piped.c_str());
            std::snprintf(fileCommand, sizeof(fileCommand), decoder, file.c_str());
            const std::string a = Shell(pipedCommand);
            const std::string b = Shell(fileCommand);
            ASSERT_FALSE(b.empty());
            if (c.leadingFrames == 0) {
                EXPECT_TRUE(a == b) << a.size() << " bytes against " << b.size();
            }
            // ffmpeg trims what the file's header tells it to and nothing of the stream.
            if (c.leadingFrames != 0) {
                EXPECT_NE(a.find(b.substr(b.size() / 4, b.size() / 2)), std::string::npos);
            }
        }

        // And orvolimit limits its own piped output, saved or read from a pipe, as it limits the file (a piped
        // MP3's lead aside).
        const std::string fromFileAgain = dir / (std::string("again-file-") + c.extension + ".wav");
        ASSERT_EQ(RunTool({"-q", file, fromFileAgain}).exitCode, 0);
        const Audio b = ReadAudio(fromFileAgain, 32);
        for (bool throughPipe : {false, true}) {
            if (throughPipe && !c.readFromPipe) continue;
            SCOPED_TRACE(throughPipe ? "read from a pipe" : "read from a file");
            const std::string fromPipeAgain = dir / (std::string("again-piped-") + c.extension + ".wav");
            unlink(fromPipeAgain.c_str());
            const RunResult again = throughPipe ? RunFed({"-q", "-t", "wav", "-", fromPipeAgain}, run.out, dir)
                                                : RunTool({"-q", piped, fromPipeAgain});
            ASSERT_EQ(again.exitCode, 0) << again.err;
            const Audio a = ReadAudio(fromPipeAgain, 32);
            if (c.leadingFrames == 0) {
                EXPECT_EQ(a.info.frames, b.info.frames);
                EXPECT_EQ(FirstDifference(a.samples, b.samples), -1);
            } else {
                // Less than a frame of the encoder's padding follows too.
                EXPECT_GE(a.info.frames, b.info.frames + static_cast<sf_count_t>(c.leadingFrames));
                EXPECT_LT(a.info.frames, b.info.frames + static_cast<sf_count_t>(c.leadingFrames) + 1152);
            }
        }
    }
}

} // namespace
