/*
 * Starts the tool as a child process, gathers what it leaves behind, and computes the reference
 * result to compare it with by calling the limiter library in this process. StartTool forks and
 * hands back a pid with two pipe ends, which Wait must take over to drain, close and reap; RunTool
 * joins the two. Audio goes from WriteAudio to a file, from ReadAudio to packed bytes in a library
 * sample format, then through ToStereo, LimitDirect and FromStereo. System call and audio file
 * failures mostly throw, while the directory and text helpers return empty results instead.
 */
#include "host/HostHarness.h"

#include "support/Signals.h"

#include <gtest/gtest.h>

#include <OrvoLimiter.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace host_test {

namespace {

// Used both as user id and as group id when the child gives up root.
constexpr uid_t NOBODY = 65534;

// The message ends with errno's text, so call this straight after the system call it judges,
// before another call can overwrite errno.
void Check(bool ok, const std::string& what)
{
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Uses lstat so that a symbolic link is itself unlinked and never followed out of the tree.
// Failures are ignored because this runs from a destructor.
void RemoveTree(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken away the directory's permissions; without them its entries could
        // be neither listed nor removed.
        chmod(path.c_str(), 0700);
        for (const auto& name : ListDir(path))
            RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Takes ownership of fd and closes it. End of file comes only once every writing end of the pipe
// is closed, so the parent must not keep one open.
std::string Drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// Any depth other than 16 or 24 counts as 4 bytes, the size of a float sample.
std::size_t SampleBytes(int bits)
{
    return bits == 16 ? 2 : bits == 24 ? 3 : 4;
}

} // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the directory would land in the file
    // system's root.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvolimit-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Check(mkdtemp(name.data()) != nullptr, "mkdtemp");
    path_ = name.data();
    // Reachable by the unprivileged user of the permission tests.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    RemoveTree(path_);
}

// The caller owns the returned pid and both descriptors and passes them to Wait once. A failure
// before the fork throws here; one in the child can only show as an exit code, 126 for a failed
// setup step and 127 for a failed exec.
pid_t StartTool(const std::vector<std::string>& args, const RunOptions& options, int* outFd, int* errFd)
{
    // A test that feeds a tool through a pipe gets EPIPE when the tool has gone, not death by SIGPIPE: the tool
    // may end before it has read everything, which is often what the test is about.
    signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is made here: tests start tools from several threads at once, and a child of a
    // threaded process may only make system calls until it execs (an allocation can wait forever on a lock
    // another thread held at the fork).
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    auto setVariable = [&environment](const std::string& entry) {
        const std::size_t equals = entry.find('=');
        Check(equals != std::string::npos, "an environment entry without '='");
        // The key keeps its '=', so that setting "A=1" replaces "A=0" but leaves "AB=0" alone.
        const std::string key = entry.substr(0, equals + 1);
        for (std::string& existing : environment) {
            if (existing.rfind(key, 0) == 0) {
                existing = entry;
                return;
            }
        }
        environment.push_back(entry);
    };
#ifdef ORVO_LSAN_SUPPRESSIONS
    // Under the sanitizers: leaks inside third-party encoders are theirs (see the file).
    const char* lsan = std::getenv("LSAN_OPTIONS");
    // Appended to the inherited value, so options already set by the caller's environment stay in
    // force.
    setVariable("LSAN_OPTIONS=" + std::string(lsan != nullptr ? lsan : "") + ":suppressions=" + ORVO_LSAN_SUPPRESSIONS +
                ":print_suppressions=0");
#endif
    // Applied last, so a test's own entries win over inherited ones.
    for (const std::string& entry : options.env)
        setVariable(entry);
    // These pointers aim into the strings of environment, which must not change from here on.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string tool = ORVO_HOST_BINARY;
    // execve wants pointers to writable characters, which the const args cannot give.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    argv.push_back(tool.data());
    for (auto& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* stdinPath = options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str();
    // A negative option is converted too, but the child applies a limit only when its option is
    // zero or more.
    const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
    const rlimit space{static_cast<rlim_t>(options.addressSpaceLimit), static_cast<rlim_t>(options.addressSpaceLimit)};

    int out[2];
    int err[2];
    Check(pipe(out) == 0 && pipe(err) == 0, "pipe");
    const pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        // An ignored signal stays ignored across exec: the tool runs as a shell starts it.
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        // Opening a FIFO for reading blocks until a writer opens it; here only the child waits,
        // and StartTool returns meanwhile. Both redirections come before the chdir and the loss of
        // root, so relative paths start from the parent's directory and the files are opened with
        // the parent's rights.
        const int in = open(stdinPath, O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(126);
        if (!options.stdoutPath.empty()) {
            const int to = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (to < 0 || dup2(to, STDOUT_FILENO) < 0) _exit(126);
        }
        if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
        if (options.asNobody && geteuid() == 0) {
            // The order matters: after setuid the process is no longer root and could change
            // neither its groups nor its group id.
            if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(126);
        }
        if (options.fileSizeLimit >= 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        if (options.addressSpaceLimit >= 0 && setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
        execve(tool.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    // With these copies left open, Drain would never see the end of the child's output.
    close(out[1]);
    close(err[1]);
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

RunResult Wait(pid_t pid, int outFd, int errFd, long* maxRssKb)
{
    // Both pipes are drained while the tool runs: its standard output may carry audio beyond a pipe's buffer.
    RunResult result;
    // One thread for each pipe: reading them one after the other could deadlock, with the tool
    // blocked on the full pipe nobody is reading yet.
    std::thread out([&] { result.out = Drain(outFd); });
    std::thread err([&] { result.err = Drain(errFd); });
    int status = 0;
    rusage usage{};
    // The outcome is kept and checked only after both joins, since throwing past a joinable
    // std::thread terminates the program.
    const bool waited = wait4(pid, &status, 0, &usage) == pid;
    out.join();
    err.join();
    Check(waited, "wait4");
    if (maxRssKb != nullptr) *maxRssKb = usage.ru_maxrss;
    // Only one of the two applies: a normal exit leaves signal at 0, a death by signal leaves
    // exitCode at -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options)
{
    int outFd = -1;
    int errFd = -1;
    const pid_t pid = StartTool(args, options, &outFd, &errFd);
    return Wait(pid, outFd, errFd);
}

bool CanRunAsNobody()
{
    if (geteuid() != 0) return false;
    RunOptions nobody;
    nobody.asNobody = true;
    // A real run tests both conditions at once: a refused drop of rights gives 126, a binary the
    // user cannot reach gives 127.
    const RunResult result = RunTool({"--version"}, nobody);
    return result.exitCode == 0;
}

void WriteAudio(const std::string& path, int format, int channels, int rate, const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // Without clipping, samples beyond full scale could wrap around when converted to integers.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Samples that do not fill a last frame are dropped: 7 samples in 2 channels make 3 frames.
    const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    // The result is kept so that the file is closed before anything throws.
    const bool written = sf_writef_float(file, samples.data(), frames) == frames;
    if (sf_close(file) != 0 || !written) throw std::runtime_error(path + ": write failed");
}

// For 16 bits, 0.5 becomes 16384, -1.0 becomes -32768, and 1.0 scales to 32768, which is clipped
// to 32767. Any depth other than 16 uses the 24-bit scale.
std::int32_t RoundToPath(float x, int bits)
{
    const double full = bits == 16 ? 32768.0 : 8388608.0;
    const double v = static_cast<double>(x) * full;
    // NaN fails both range checks below, and converting it to an integer would be undefined.
    if (std::isnan(v)) return 0;
    if (v >= full - 1.0) return static_cast<std::int32_t>(full - 1.0);
    if (v <= -full) return static_cast<std::int32_t>(-full);
    // Round half to even, as the default rounding mode does.
    return static_cast<std::int32_t>(std::nearbyint(v));
}

Audio ReadAudio(const std::string& path, int bits)
{
    Audio audio;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    const int subtype = audio.info.format & SF_FORMAT_SUBMASK;
    // These codings have no integer samples of their own, so for an integer path they are read as
    // floats and rounded by RoundToPath, not by libsndfile.
    const bool floatCoded = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE || subtype == SF_FORMAT_VORBIS ||
                            subtype == SF_FORMAT_OPUS || subtype == SF_FORMAT_MPEG_LAYER_III;
    const std::size_t size = SampleBytes(bits);
    // Read to the end in blocks: a stream written to a pipe does not know its length.
    const auto channels = static_cast<std::size_t>(audio.info.channels);
    constexpr sf_count_t BLOCK = 4096;
    std::vector<float> floats(BLOCK * channels);
    std::vector<int> wide(BLOCK * channels);
    std::vector<short> narrow(BLOCK * channels);
    sf_count_t frames = 0;
    for (;;) {
        sf_count_t n = 0;
        // The byte offset where this block starts; it moves on by one sample size per step of the
        // inner loop.
        std::size_t at = audio.samples.size();
        if (bits == 32 || floatCoded) {
            n = sf_readf_float(file, floats.data(), BLOCK);
        } else if (bits == 16) {
            n = sf_readf_short(file, narrow.data(), BLOCK);
        } else {
            n = sf_readf_int(file, wide.data(), BLOCK);
        }
        if (n <= 0) break;
        frames += n;
        const std::size_t count = static_cast<std::size_t>(n) * channels;
        audio.samples.resize(at + count * size);
        for (std::size_t i = 0; i < count; ++i, at += size) {
            if (bits == 32) {
                std::memcpy(&audio.samples[at], &floats[i], 4);
            } else if (floatCoded) {
                // Float samples reach an integer path rounded to its full scale and clipped.
                const auto v = static_cast<std::uint32_t>(RoundToPath(floats[i], bits));
                // Lowest byte first: -2 on the 24-bit path is stored as FE FF FF.
                for (std::size_t b = 0; b < size; ++b)
                    audio.samples[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
            } else if (bits == 16) {
                std::memcpy(&audio.samples[at], &narrow[i], 2);
            } else {
                // libsndfile puts 24-bit PCM in an int's top three bytes; the library takes those three bytes.
                const auto bits32 = static_cast<std::uint32_t>(wide[i]);
                // The lowest byte is skipped: the sample 0x123456 arrives as 0x12345600 and is
                // stored as 56 34 12.
                for (int b = 0; b < 3; ++b)
                    audio.samples[at + b] = static_cast<std::uint8_t>(bits32 >> (8 * (b + 1)));
            }
        }
    }
    sf_close(file);
    // The header's count is believed only between 1 and 2^40 - 1 frames. Outside that range the
    // length counts as unknown, and the frames actually read are reported without a check.
    const bool known = audio.info.frames > 0 && audio.info.frames < (sf_count_t(1) << 40);
    if (known && frames != audio.info.frames) throw std::runtime_error(path + ": short read");
    audio.info.frames = frames;
    return audio;
}

// Anything but two channels is handled as mono. Sample i is written to slots 2i and 2i + 1, so the
// 24-bit sample at byte 3 goes to bytes 6 and 9.
std::vector<std::uint8_t> ToStereo(const std::vector<std::uint8_t>& samples, int channels, int bits)
{
    if (channels == 2) return samples;
    const std::size_t size = SampleBytes(bits);
    std::vector<std::uint8_t> stereo(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size() / size; ++i) {
        std::memcpy(&stereo[2 * i * size], &samples[i * size], size);
        std::memcpy(&stereo[(2 * i + 1) * size], &samples[i * size], size);
    }
    return stereo;
}

std::vector<std::uint8_t> FromStereo(const std::vector<std::uint8_t>& stereo, int channels, int bits)
{
    if (channels == 2) return stereo;
    const std::size_t size = SampleBytes(bits);
    std::vector<std::uint8_t> mono(stereo.size() / 2);
    // Reads only the even slots, so the right channel is dropped without being compared with the
    // left.
    for (std::size_t i = 0; i < mono.size() / size; ++i)
        std::memcpy(&mono[i * size], &stereo[2 * i * size], size);
    return mono;
}

std::vector<std::uint8_t> LimitDirect(const std::vector<std::uint8_t>& stereo, int bits, int rate, bool raw,
                                      bool bypass)
{
    const std::size_t frameBytes = 2 * SampleBytes(bits);
    const std::size_t latency = bypass ? 0 : ORVO_LATENCY_FRAMES;
    std::vector<std::uint8_t> buffer = stereo;
    // The limiter delays its output, so silence is added to push the last real frames out. The
    // same number of frames is cut from the front after processing, which keeps the length equal
    // to the input's. In raw mode neither happens, and the delay stays in the result.
    if (!raw) buffer.resize(buffer.size() + latency * frameBytes, 0);
    LimiterEffect* effect = InitEffect(static_cast<std::uint8_t>(bits), 2, 1, static_cast<std::uint32_t>(rate));
    if (effect == nullptr) throw std::runtime_error("InitEffect failed");
    if (bypass) {
        const std::int32_t on = BYPASS_ON;
        SetParam(effect, PARAM_BYPASS, &on);
    }
    // Another call size than the host's, so that a host splitting its blocks wrongly cannot match by accident.
    const std::size_t frames = buffer.size() / frameBytes;
    for (std::size_t done = 0; done < frames;) {
        // 2000 frames go through as 777, 777 and 446. Input and output are the same memory, so the
        // buffer is limited in place.
        const std::size_t n = std::min<std::size_t>(777, frames - done);
        Process(&buffer[done * frameBytes], &buffer[done * frameBytes], effect, static_cast<std::uint32_t>(n));
        done += n;
    }
    Deallocate(effect);
    if (!raw) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(latency * frameBytes));
    return buffer;
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // readdir returns entries in no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty string; use Exists to tell the two apart.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    struct stat st {};
    // lstat looks at the entry itself, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::int64_t FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<std::int64_t>(i);
    }
    // When one input is the start of the other, the difference lies at the shorter length: 2 bytes
    // against the same 2 plus a third give 2.
    return a.size() == b.size() ? -1 : static_cast<std::int64_t>(n);
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of the statement, so a tool started next sees the
    // bytes.
    std::ofstream(path, std::ios::binary) << bytes;
}

StalledRun StartStalled(const TempDir& dir, const std::vector<std::string>& args, std::size_t entries)
{
    StalledRun run;
    mkdir((dir / "out").c_str(), 0755);
    WriteAudio(dir / "source.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, Program(2 * 48000, 9));
    run.source = ReadBytes(dir / "source.wav");
    if (mkfifo((dir / "pipe.wav").c_str(), 0644) != 0) {
        ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
        return run;
    }
    // The tool must be started first: opening the FIFO for writing blocks until it opens the
    // reading end.
    const pid_t pid = StartTool(args, {}, &run.outFd, &run.errFd);
    run.pipe = open((dir / "pipe.wav").c_str(), O_WRONLY);
    const std::size_t half = run.source.size() / 2;
    // A tool that has ended early shows here as a failed write, because StartTool has made this
    // process ignore SIGPIPE.
    if (run.pipe < 0 || write(run.pipe, run.source.data(), half) != static_cast<ssize_t>(half)) {
        ADD_FAILURE() << "feeding the FIFO: " << std::strerror(errno);
        kill(pid, SIGKILL);
        if (run.pipe >= 0) close(run.pipe);
        // Reaps the killed child and closes both output pipes, so a failed start leaves no process
        // behind.
        Wait(pid, run.outFd, run.errFd);
        return run;
    }
    // A guard against hanging, not a timing condition.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ListDir(dir / "out").size() < entries && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ListDir(dir / "out").size(), entries);
    // Set only at the end, so the early returns above leave it at -1. From here the caller has to
    // close the pipe and call Wait.
    run.pid = pid;
    return run;
}

bool HaveTool(const std::string& name)
{
    const bool found = std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
    // Only the variable's presence counts; even an empty value makes a missing tool a failure.
    if (!found && std::getenv("ORVO_REQUIRE_HOST_TOOLS") != nullptr)
        ADD_FAILURE() << name << " is required (ORVO_REQUIRE_HOST_TOOLS) but not installed";
    return found;
}

// Only standard output is returned: the command's exit status is dropped, and a failed popen looks
// like a command that printed nothing.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string Field(const std::string& line, const std::string& key)
{
    // The tag holds exactly one space after the colon, so the line must be written that way. From
    // {"a": 12, "b": "x"}, key a gives 12 and key b gives x.
    const std::string tag = "\"" + key + "\": ";
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) return "<missing>";
    const std::size_t from = at + tag.size();
    // A quoted value ends at the next quote, with no handling of escapes; a bare one ends before
    // the next comma or closing brace.
    if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
    return line.substr(from, line.find_first_of(",}", from) - from);
}

} // namespace host_test
