#include "SoundFiles.h"

#include "HeaderFrames.h"
#include "HostCore.h"

#include <OrvoFrontEnd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

namespace orvo {

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& reason)
{
    throw HostError(path, reason);
}

std::string SystemReason(int error)
{
    return std::strerror(error);
}

// libsndfile's messages start with "System error : " or "Error : "; the user needs only the reason.
std::string LibraryReason(SNDFILE* file)
{
    std::string reason = sf_strerror(file);
    for (const char* prefix : {"System error : ", "Error : "}) {
        if (reason.rfind(prefix, 0) == 0) reason.erase(0, std::strlen(prefix));
    }
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n'))
        reason.pop_back();
    return reason;
}

std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Names through which the kernel hands out an already open file: written into, never renamed onto.
bool NamesAnOpenFile(const std::string& path)
{
    return path == "/dev/stdout" || path == "/dev/stderr" || path.rfind("/dev/fd/", 0) == 0 ||
           path.rfind("/proc/", 0) == 0;
}

// The temporary files being written, readable from a signal handler on any thread: a slot is filled before it is
// marked used (release, seen by the handler's acquire) and marked unused before it is refilled. Lock-free atomics
// are safe in a signal handler.
// Enough for the largest batch (-j 256) with a picture and a trace per file.
constexpr int TEMP_SLOTS = 1024;
char g_tempPaths[TEMP_SLOTS][PATH_MAX];
std::atomic<int> g_tempUsed[TEMP_SLOTS];
static_assert(std::atomic<int>::is_always_lock_free);
std::mutex g_tempMutex;

int RegisterTemporaryIn(const std::string& path)
{
    if (path.size() >= PATH_MAX) return -1;
    std::lock_guard<std::mutex> lock(g_tempMutex);
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (g_tempUsed[i].load(std::memory_order_relaxed) == 0) {
            std::memcpy(g_tempPaths[i], path.c_str(), path.size() + 1);
            g_tempUsed[i].store(1, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void ReleaseTemporaryIn(int slot)
{
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(g_tempMutex);
    g_tempUsed[slot].store(0, std::memory_order_release);
}

// From the kernel: std::random_device asks the processor which sources it has first, each question a trap to the
// hypervisor on a virtual machine, at every start that writes a file.
std::uint64_t RandomSeed()
{
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof(seed), 0) == static_cast<ssize_t>(sizeof(seed))) return seed;
    return std::random_device{}();
}

// Six random characters for a temporary name, as mkstemp would pick them.
std::string RandomSuffix()
{
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex mutex;
    static std::mt19937_64 generator{RandomSeed()};
    std::lock_guard<std::mutex> lock(mutex);
    std::string suffix(6, 'X');
    for (char& c : suffix)
        c = LETTERS[generator() % (sizeof(LETTERS) - 1)];
    return suffix;
}

// Containers libsndfile cannot read from a pipe, told by their first bytes.
const char* UnpipeableContainer(const std::string& head)
{
    if (head.rfind("caff", 0) == 0) return "CAF";
    return nullptr;
}

// libsndfile keeps the reason of a failed open in one variable for the whole process, which a failing open on
// another thread overwrites; opens that cannot block (files, not pipes) take turns, so the reason read after one
// is its own.
std::mutex g_openMutex;

} // namespace

// libsndfile reads and writes through here only, so that every failure is seen, also those it or an encoder
// makes and does not report (a header rewritten at closing, an encoder's last pages): the first is kept, and
// the file fails on it whatever libsndfile answered.
class FileIo {
  public:
    // seekable: a file or device, read and written at libsndfile's positions from where the descriptor stood;
    // otherwise a pipe, which takes each byte once, in order (see Write), or gives it once (see Read). owned:
    // closed by Finish or on destruction.
    FileIo(int fd, bool seekable, bool owned) : fd_(fd), seekable_(seekable), owned_(owned)
    {
        if (seekable_) {
            const off_t at = lseek(fd_, 0, SEEK_CUR);
            base_ = at > 0 ? at : 0;
        }
    }
    // A pipe to read: libsndfile goes back only within the header, so the first bytes are kept to be read again.
    static std::unique_ptr<FileIo> PipeInput(int fd)
    {
        auto io = std::make_unique<FileIo>(fd, false, true);
        io->input_ = true;
        io->kept_.reserve(KEEP_BYTES);
        return io;
    }
    ~FileIo()
    {
        if (owned_ && fd_ >= 0) close(fd_);
    }
    FileIo(const FileIo&) = delete;
    FileIo& operator=(const FileIo&) = delete;

    SNDFILE* Open(int mode, SF_INFO* info)
    {
        SF_VIRTUAL_IO io{&Length, &Seek, &Read, &Write, &Tell};
        return sf_open_virtual(&io, mode, info, this);
    }
    int Descriptor() const { return fd_; }
    int Error() const { return error_; }
    // "write failed: No space left on device"
    std::string Reason() const
    {
        if (error_ == EPIPE) return "write failed: the reading end went away (broken pipe)";
        return std::string(what_) + " failed: " + SystemReason(error_);
    }
    // Where the last read ended, and the file's length (for seekable files).
    sf_count_t Position() const { return position_; }
    sf_count_t Size() { return Length(this); }

    // Starts the flush; a failure shows in Finish's.
    void StartFlush()
    {
        if (error_ == 0 && fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Flushes a file to its disk (where a late write error of the file system shows) and closes the descriptor;
    // a failure is kept like any other.
    void Finish(bool flush)
    {
        if (flush && error_ == 0 && fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) Record(errno, "flush");
        if (owned_ && fd_ >= 0) {
            if (close(fd_) != 0 && errno != EINTR) Record(errno, "close");
            fd_ = -1;
        }
    }

  private:
    void Record(int error, const char* what)
    {
        if (error_ != 0) return;
        error_ = error != 0 ? error : EIO;
        what_ = what;
    }

    static FileIo& Self(void* data) { return *static_cast<FileIo*>(data); }

    static sf_count_t Length(void* data)
    {
        FileIo& self = Self(data);
        // A pipe's length is unknown until it ends, as libsndfile takes a pipe's.
        if (!self.seekable_) return self.input_ ? SF_COUNT_MAX : self.streamed_;
        struct stat st {};
        if (fstat(self.fd_, &st) != 0) {
            self.Record(errno, "read");
            return -1;
        }
        off_t end = st.st_size;
        if (!S_ISREG(st.st_mode)) end = lseek(self.fd_, 0, SEEK_END);
        if (end < 0) {
            self.Record(errno, "seek");
            return -1;
        }
        return end - self.base_;
    }

    static sf_count_t Seek(sf_count_t offset, int whence, void* data)
    {
        FileIo& self = Self(data);
        sf_count_t from = 0;
        if (whence == SEEK_CUR) from = self.position_;
        if (whence == SEEK_END) from = Length(data);
        if (from < 0 || (offset < 0 && from + offset < 0)) {
            self.Record(EINVAL, "seek");
            return -1;
        }
        self.position_ = from + offset;
        return self.position_;
    }

    static sf_count_t Tell(void* data) { return Self(data).position_; }

    static sf_count_t Read(void* ptr, sf_count_t count, void* data)
    {
        FileIo& self = Self(data);
        auto* at = static_cast<char*>(ptr);
        if (!self.seekable_) return self.ReadPipe(at, count);
        sf_count_t done = 0;
        while (done < count && self.error_ == 0) {
            const auto want = static_cast<std::size_t>(count - done);
            const ssize_t n = pread(self.fd_, at + done, want, self.base_ + self.position_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) self.Record(errno, "read");
            if (n <= 0) break;
            done += n;
            self.position_ += n;
        }
        return done;
    }

    // What was read again comes from the kept bytes; a skip forward reads past what is skipped.
    sf_count_t ReadPipe(char* at, sf_count_t count)
    {
        sf_count_t done = 0;
        while (done < count && error_ == 0) {
            if (position_ < consumed_) {
                if (position_ >= static_cast<sf_count_t>(kept_.size())) {
                    Record(ESPIPE, "seek");
                    break;
                }
                const sf_count_t n = std::min(count - done, static_cast<sf_count_t>(kept_.size()) - position_);
                std::memcpy(at + done, kept_.data() + position_, static_cast<std::size_t>(n));
                done += n;
                position_ += n;
                continue;
            }
            char skipped[4096];
            const bool skipping = position_ > consumed_;
            char* into = skipping ? skipped : at + done;
            const sf_count_t want =
                skipping ? std::min<sf_count_t>(position_ - consumed_, sizeof(skipped)) : count - done;
            const ssize_t n = read(fd_, into, static_cast<std::size_t>(want));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Record(errno, "read");
            if (n <= 0) break;
            const auto room = static_cast<sf_count_t>(kept_.capacity() - kept_.size());
            if (consumed_ == static_cast<sf_count_t>(kept_.size()) && room > 0)
                kept_.append(into, static_cast<std::size_t>(std::min<sf_count_t>(n, room)));
            consumed_ += n;
            if (skipping) continue;
            done += n;
            position_ += n;
        }
        return done;
    }

    // A pipe cannot go back: what libsndfile rewrites of the bytes it passed on already (a header's sizes,
    // filled in at closing) is left out, so the stream keeps the placeholders a streaming reader expects.
    static sf_count_t Write(const void* ptr, sf_count_t count, void* data)
    {
        FileIo& self = Self(data);
        const auto* at = static_cast<const char*>(ptr);
        sf_count_t done = 0;
        if (!self.seekable_ && self.position_ < self.streamed_) {
            done = std::min(count, self.streamed_ - self.position_);
            self.position_ += done;
        }
        if (!self.seekable_ && done < count && self.position_ > self.streamed_) {
            self.Record(ESPIPE, "write");
            return done;
        }
        while (done < count && self.error_ == 0) {
            const auto want = static_cast<std::size_t>(count - done);
            const ssize_t n = self.seekable_ ? pwrite(self.fd_, at + done, want, self.base_ + self.position_)
                                             : write(self.fd_, at + done, want);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that takes nothing is a full disk.
                self.Record(n == 0 ? ENOSPC : errno, "write");
                break;
            }
            done += n;
            self.position_ += n;
            if (!self.seekable_) self.streamed_ += n;
        }
        if (self.seekable_) self.StartWriteback();
        return done;
    }

#ifdef SYNC_FILE_RANGE_WRITE
    // What lies written behind the position is handed to the disk a few megabytes at a time, so that the flush
    // before the rename waits for the last piece only, not for the whole file. A hint: its failures are the
    // flush's to find.
    void StartWriteback()
    {
        const sf_count_t end = position_ & ~(WRITEBACK_BYTES - 1);
        if (end <= writtenBack_) return;
        sync_file_range(fd_, base_ + writtenBack_, end - writtenBack_, SYNC_FILE_RANGE_WRITE);
        writtenBack_ = end;
    }
#else
    void StartWriteback() {}
#endif

    int fd_;
    bool seekable_;
    bool owned_;
    off_t base_ = 0;             // where the file starts in the descriptor (standard input may be handed on mid-file)
    sf_count_t position_ = 0;    // libsndfile's, from base_
    sf_count_t streamed_ = 0;    // a pipe's: the bytes passed on
    sf_count_t writtenBack_ = 0; // handed to the disk (StartWriteback)
    static constexpr sf_count_t WRITEBACK_BYTES = 4 << 20;
    bool input_ = false;      // a pipe read from
    sf_count_t consumed_ = 0; // a pipe's: the bytes read from it
    std::string kept_;        // a pipe's: its first bytes, to be read again
    static constexpr std::size_t KEEP_BYTES = 1 << 20;
    int error_ = 0;             // errno of the first failure
    const char* what_ = "read"; // what failed
};

namespace {

// What libsndfile said about an open that failed and left no handle to ask. Called with g_openMutex held where
// the open took it.
std::string OpenFailure(const FileIo* io)
{
    if (io != nullptr && io->Error() != 0) return io->Reason();
    if (sf_error(nullptr) == SF_ERR_NO_ERROR) return "Format not recognised (damaged, or not audio libsndfile reads)";
    return LibraryReason(nullptr);
}

} // namespace

double SoundFileSeconds(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0.0;
    FileIo io(fd, true, true);
    SF_INFO info{};
    SNDFILE* file = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_openMutex);
        file = io.Open(SFM_READ, &info);
    }
    if (file == nullptr) return 0.0;
    sf_close(file);
    return info.samplerate > 0 && info.frames > 0 ? static_cast<double>(info.frames) / info.samplerate : 0.0;
}

// Read once, before the job's threads create files: umask can only be read by setting it.
mode_t CurrentUmask()
{
    static const mode_t mask = [] {
        const mode_t value = umask(0);
        umask(value);
        return value;
    }();
    return mask;
}

void ReleaseTemporary(int slot)
{
    ReleaseTemporaryIn(slot);
}

int CreateTemporary(const std::string& prefix, std::string* path, int* slot)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + RandomSuffix();
        // The name is entered in the signal handler's table before the file exists, so a signal that comes
        // while it is being created still finds it (unlinking a name not yet created does no harm).
        const int entered = RegisterTemporaryIn(name);
        if (entered < 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *path = name;
            *slot = entered;
            return fd;
        }
        const int error = errno;
        ReleaseTemporaryIn(entered);
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

void RemoveUnfinishedOutputs() noexcept
{
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (g_tempUsed[i].load(std::memory_order_acquire) != 0) unlink(g_tempPaths[i]);
    }
}

namespace {

// 2 or 3 where a file's audio is 16- or 24-bit PCM whose bytes the float conversions here take as they are, else 0.
int PcmBytes(SNDFILE* file, int format)
{
    if (std::endian::native != std::endian::little) return 0;
    if (CarriesRawBytes(file, format, SF_FORMAT_PCM_16)) return 2;
    if (CarriesRawBytes(file, format, SF_FORMAT_PCM_24)) return 3;
    return 0;
}

} // namespace

InputFile::InputFile(const std::string& path) : path_(path)
{
    int source = STDIN_FILENO;
    if (IsStandardStream(path)) {
        if (fstat(STDIN_FILENO, &stat_) != 0) Fail("standard input", SystemReason(errno));
    } else {
        if (stat(path.c_str(), &stat_) != 0) Fail(path, SystemReason(errno));
        if (S_ISDIR(stat_.st_mode)) Fail(path, "is a directory");
    }
    pipe_ = !S_ISREG(stat_.st_mode) && !S_ISBLK(stat_.st_mode);

    if (!IsStandardStream(path)) {
        source = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (source < 0) Fail(path, SystemReason(errno));
    }
    std::string failure;
    if (!pipe_) {
        // libsndfile stops an MP3 at its length estimate, which for a VBR stream without a Xing header can be a
        // fraction of the audio; how far the decoder read tells (CheckComplete).
        io_ = std::make_unique<FileIo>(source, true, source != STDIN_FILENO);
        std::lock_guard<std::mutex> lock(g_openMutex);
        file_ = io_->Open(SFM_READ, &info_);
        if (file_ == nullptr) failure = OpenFailure(io_.get());
    } else {
        OpenThroughFeeder(source);
        if (file_ == nullptr) {
            Stop();
            if (feeder_.joinable()) feeder_.join();
            std::lock_guard<std::mutex> lock(g_openMutex);
            failure = feedError_ != 0 ? "read failed: " + SystemReason(feedError_) : OpenFailure(io_.get());
        }
    }
    if (file_ == nullptr) {
        // libsndfile refuses a header whose rate or channel count is out of range with an internal-sounding
        // message.
        if (failure.find("SF_INFO struct incomplete") != std::string::npos)
            Fail(path, "the header's sample rate or channel count is out of range");
        // What libsndfile says when its MP3 decoder gives up on data it took for MP3 misleads about a file.
        if (failure.find("possibly a pipe") != std::string::npos)
            Fail(path, "Format not recognised (damaged, or not audio libsndfile reads)");
        Fail(path, failure);
    }
    try {
        CheckRead();
        if (!pipe_) {
            declared_ = HeaderFrames(path, io_->Descriptor(), info_);
            // An MP3's count is libsndfile's estimate, not a header's word (CheckComplete looks at it otherwise).
            if (declared_ < 0 && info_.frames > 0 && info_.frames != SF_COUNT_MAX &&
                (info_.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG)
                declared_ = info_.frames;
        } else if (io_) {
            // FLAC's stream info: 0 when written as a stream.
            if (info_.frames > 0 && info_.frames != SF_COUNT_MAX) declared_ = info_.frames;
        } else {
            // From a pipe, libsndfile reports the header's count for the containers that record one.
            declared_ = PipeHeaderFrames(info_);
        }
    } catch (...) {
        Stop();
        if (feeder_.joinable()) feeder_.join();
        sf_close(file_);
        file_ = nullptr;
        throw;
    }
    pcmBytes_ = PcmBytes(file_, info_.format);
}

// Reads the first bytes (to name a container libsndfile cannot read from a pipe), then opens libsndfile on a pipe
// of our own that the feeder thread fills from source.
void InputFile::OpenThroughFeeder(int source)
{
    const std::string& path = path_;
    // The first bytes tell the container; libsndfile gets them back through the feeder.
    char head[12];
    std::size_t got = 0;
    while (got < sizeof(head)) {
        const ssize_t n = read(source, head + got, sizeof(head) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            if (source != STDIN_FILENO) close(source);
            Fail(path, "read failed: " + SystemReason(error));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head_.assign(head, got);
    if (const char* container = UnpipeableContainer(head_)) {
        if (source != STDIN_FILENO) close(source);
        Fail(path, std::string("cannot read ") + container + " from a pipe; give a file");
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        if (source != STDIN_FILENO) close(source);
        Fail(path, SystemReason(error));
    }
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    feedOut_ = ends[1];
    // A process or memory limit: the pipe cannot be read without its feeder.
    const auto closeAll = [&] {
        close(ends[0]);
        close(ends[1]);
        if (source != STDIN_FILENO) close(source);
    };
    try {
        feeder_ = std::thread([this, source] {
            Feed(source);
            if (source != STDIN_FILENO) close(source);
        });
    } catch (const std::system_error& e) {
        closeAll();
        Fail(path, std::string("cannot start a thread: ") + e.code().message());
    } catch (...) {
        closeAll();
        throw;
    }
    // libsndfile refuses FLAC from a pipe it knows as one; through its virtual I/O it reads one, going back only
    // within the first bytes.
    if (head_.rfind("fLaC", 0) == 0) {
        io_ = FileIo::PipeInput(ends[0]);
        file_ = io_->Open(SFM_READ, &info_);
        return;
    }
    // libsndfile closes the descriptor, on failure too.
    file_ = sf_open_fd(ends[0], SFM_READ, &info_, SF_TRUE);
}

InputFile::~InputFile()
{
    Stop();
    if (feeder_.joinable()) feeder_.join();
    if (file_ != nullptr) sf_close(file_);
}

void InputFile::Stop()
{
    stop_ = true;
}

// Copies the source into the pipe libsndfile reads, waking every tenth of a second to see whether to stop.
void InputFile::Feed(int source)
{
    // A closed reading end shows up as EPIPE here, not as a signal to the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    auto send = [this](const char* data, std::size_t size) {
        while (size > 0 && !stop_) {
            const ssize_t n = write(feedOut_, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd out{feedOut_, POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            return false;
        }
        return size == 0;
    };
    std::vector<char> buffer(1 << 16);
    bool open = send(head_.data(), head_.size());
    while (open && !stop_) {
        pollfd in{source, POLLIN, 0};
        const int ready = poll(&in, 1, 100);
        if (ready < 0 && errno != EINTR) {
            feedError_ = errno;
            break;
        }
        if (ready <= 0) continue;
        const ssize_t n = read(source, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) feedError_ = errno;
        if (n <= 0) break;
        open = send(buffer.data(), static_cast<std::size_t>(n));
    }
    close(feedOut_);
    feedOut_ = -1;
}

void InputFile::CheckRead() const
{
    if (io_ && io_->Error() != 0) Fail(path_, io_->Reason());
    if (feedError_ != 0) Fail(path_, "read failed: " + SystemReason(feedError_));
    if (sf_error(file_) != SF_ERR_NO_ERROR)
        Fail(path_, "truncated or damaged: the decoder failed (" + LibraryReason(file_) + ")");
}

std::int64_t InputFile::Read(short* samples, std::int64_t frames)
{
    const sf_count_t n = sf_readf_short(file_, samples, frames);
    CheckRead();
    return n;
}

std::int64_t InputFile::Read(int* samples, std::int64_t frames)
{
    const sf_count_t n = sf_readf_int(file_, samples, frames);
    CheckRead();
    return n;
}

std::int64_t InputFile::Read(float* samples, std::int64_t frames)
{
    if (pcmBytes_ == 0) {
        const sf_count_t n = sf_readf_float(file_, samples, frames);
        CheckRead();
        return n;
    }
    const std::int64_t frameBytes = std::int64_t{info_.channels} * pcmBytes_;
    if (pcm_.size() < static_cast<std::size_t>(frames * frameBytes))
        pcm_.resize(static_cast<std::size_t>(frames * frameBytes));
    const std::int64_t n = ReadRaw(pcm_.data(), frames, frameBytes);
    DecodePcmFloats(pcm_.data(), samples, n * info_.channels, pcmBytes_);
    return n;
}

std::int64_t InputFile::ReadRaw(void* bytes, std::int64_t frames, std::int64_t frameBytes)
{
    const sf_count_t n = sf_read_raw(file_, bytes, frames * frameBytes);
    CheckRead();
    return n / frameBytes;
}

void InputFile::CheckComplete(std::int64_t framesRead) const
{
    CheckRead();
    // A complete MP3 is read to its last byte (tags included); a decoder that stopped well before stopped at
    // libsndfile's estimate of the length.
    if (io_ && (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        const sf_count_t at = io_->Position();
        const sf_count_t size = io_->Size();
        CheckRead();
        if (size > 0 && at + 512 < size)
            Fail(path_, "the MP3 stream goes on past the " + std::to_string(framesRead) +
                            " frames libsndfile estimates (a VBR file without a Xing header, " +
                            std::to_string(100 * at / size) +
                            " % read); convert it to WAV or FLAC first, e.g. with ffmpeg");
    }
    if (declared_ >= 0 && framesRead < declared_)
        Fail(path_, "truncated: the audio ends after " + std::to_string(framesRead) + " of the " +
                        std::to_string(declared_) + " frames its header announces");
}

OutputTarget ResolveOutput(const struct stat* input, const std::string& output, bool force)
{
    OutputTarget target;
    target.name = output;
    target.force = force;
    struct stat st {};
    if (IsStandardStream(output)) {
        target.stream = true;
        if (fstat(STDOUT_FILENO, &st) != 0) Fail("standard output", SystemReason(errno));
        if (input != nullptr && S_ISREG(st.st_mode) && SameFile(*input, st))
            Fail(output, "standard output is the input file; choose another output");
        return target;
    }
    const bool exists = stat(output.c_str(), &st) == 0;
    if (exists && input != nullptr && SameFile(*input, st)) Fail(output, "is the input file; choose another output");
    if (exists && S_ISDIR(st.st_mode)) Fail(output, "is a directory");
    if (exists && (!S_ISREG(st.st_mode) || NamesAnOpenFile(output))) {
        target.stream = true;
        return target;
    }
    // Follow symbolic links to the final target, as cp does; a dangling link names the file to create.
    std::string path = output;
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        if (hops == 40) Fail(output, SystemReason(ELOOP));
        std::vector<char> text(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1);
        const ssize_t length = readlink(path.c_str(), text.data(), text.size());
        if (length < 0) Fail(output, SystemReason(errno));
        const std::string next(text.data(), static_cast<std::size_t>(length));
        path = next.empty() || next[0] == '/' ? next : DirectoryOf(path) + "/" + next;
    }
    target.path = path;
    if (exists) {
        if (!force) Fail(output, "already exists (use --force to replace it)");
        target.replaces = true;
        target.existing = st;
    }
    return target;
}

bool StreamsWithoutSeeking(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_AU:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
    case SF_FORMAT_RAW:
        return true;
    default:
        return false;
    }
}

int OpenOutput(const OutputTarget& target, std::string* tempPath, int* slot)
{
    const std::string& name = target.name;
    int fd = -1;
    if (target.stream) {
        if (IsStandardStream(name)) {
            fd = STDOUT_FILENO;
        } else {
            struct stat st {};
            const bool regular = stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            fd = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? O_TRUNC : 0));
            if (fd < 0) Fail(name, SystemReason(errno));
        }
    } else {
        // The temporary name adds 18 bytes; a long name gets a short one so that it stays within NAME_MAX.
        const std::string base = BaseName(target.path);
        const std::string stem = base.size() > 200 ? std::string() : "." + base;
        fd = CreateTemporary(DirectoryOf(target.path) + "/" + stem + ".orvolimit-", tempPath, slot);
        if (fd < 0) Fail(name, "cannot create a file in " + DirectoryOf(target.path) + ": " + SystemReason(errno));

        // The temporary file starts private: a new output gets what the umask gives, a replaced one keeps its mode
        // and, where permitted, its owner (set-id bits only when the owner could be kept).
        mode_t mode = 0666 & ~CurrentUmask();
        if (target.replaces) {
            const struct stat& old = target.existing;
            const bool owner = fchown(fd, old.st_uid, old.st_gid) == 0;
            if (!owner && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
                // Not a member of the file's group: the new file keeps ours.
            }
            mode = old.st_mode & (owner ? 07777 : 01777);
        }
        if (fchmod(fd, mode) != 0) {
            const int error = errno;
            close(fd);
            unlink(tempPath->c_str());
            ReleaseTemporaryIn(*slot);
            Fail(name, SystemReason(error));
        }
    }

    return fd;
}

OutputFile::OutputFile(const OutputTarget& target, const SF_INFO& info, bool rf64Downgrade, std::int64_t maxFrames)
    : target_(target), framesLeft_(maxFrames)
{
    SF_INFO format = info;
    const std::string& name = target.name;
    if (!sf_format_check(&format)) Fail(name, "cannot be written as " + FormatName(info.format));

    const int fd = OpenOutput(target, &tempPath_, &slot_);
    if (target.stream) {
        struct stat st {};
        fstat(fd, &st);
        target_.seekable = !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && lseek(fd, 0, SEEK_CUR) >= 0;
        if (!target_.seekable && !StreamsWithoutSeeking(info.format)) {
            if (fd != STDOUT_FILENO) close(fd);
            Fail(name, FormatName(info.format).substr(0, FormatName(info.format).find(',')) +
                           " cannot be streamed to a pipe or device (its header is completed last); choose -t au, "
                           "flac, ogg, opus or mp3, or name a file");
        }
    }

    // A pipe is not told to libsndfile as one (its virtual I/O always seeks): the encoders write as for a file and
    // the rewrites a pipe cannot take are left out (FileIo::Write).
    io_ = std::make_unique<FileIo>(fd, target_.seekable, fd != STDOUT_FILENO);
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(g_openMutex);
        file_ = io_->Open(SFM_WRITE, &format);
        if (file_ == nullptr || io_->Error() != 0) reason = OpenFailure(io_.get());
    }
    if (!reason.empty()) {
        if (file_ != nullptr) sf_close(file_);
        file_ = nullptr;
        io_.reset();
        if (!tempPath_.empty()) unlink(tempPath_.c_str());
        ReleaseTemporaryIn(slot_);
        Fail(name, reason);
    }
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    pcmBytes_ = PcmBytes(file_, info.format);
    channels_ = info.channels;
    if (rf64Downgrade) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

OutputFile::~OutputFile()
{
    if (committed_) return;
    if (file_ != nullptr) sf_close(file_);
    io_.reset();
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    ReleaseTemporaryIn(slot_);
}

void OutputFile::SetQuality(double quality)
{
    // Variable bit rate at the given quality, not whatever bit rate the encoder would pick by itself.
    int mode = SF_BITRATE_MODE_VARIABLE;
    sf_command(file_, SFC_SET_BITRATE_MODE, &mode, sizeof(mode));
    double value = quality;
    sf_command(file_, SFC_SET_VBR_ENCODING_QUALITY, &value, sizeof(value));
}

void OutputFile::FailWrite(int error) const
{
    if (io_->Error() != 0) Fail(target_.name, io_->Reason());
    if (error == EPIPE) Fail(target_.name, "write failed: the reading end went away (broken pipe)");
    if (error == 0 && sf_error(file_) != SF_ERR_NO_ERROR) {
        const std::string reason = LibraryReason(file_);
        // The Ogg and MP3 encoders report any failure as an unspecified one.
        if (reason == "Unspecified internal error")
            Fail(target_.name, "write failed: the encoder gave up without a reason (a full disk or a file-size "
                               "limit is the usual cause)");
        Fail(target_.name, "write failed: " + reason);
    }
    Fail(target_.name, "write failed: " + SystemReason(error != 0 ? error : EIO));
}

void OutputFile::CheckWrite(std::int64_t written, std::int64_t frames) const
{
    const int error = errno;
    if (written == frames && sf_error(file_) == SF_ERR_NO_ERROR && io_->Error() == 0) return;
    FailWrite(error);
}

void OutputFile::Reserve(std::int64_t frames)
{
    if (frames > framesLeft_)
        Fail(target_.name, "is more audio than the container's 32-bit sizes can hold (4 GiB); choose -t caf, "
                           "w64 or rf64");
    framesLeft_ -= frames;
    errno = 0;
}

void OutputFile::Write(const short* samples, std::int64_t frames)
{
    Reserve(frames);
    CheckWrite(sf_writef_short(file_, samples, frames), frames);
}

void OutputFile::Write(const int* samples, std::int64_t frames)
{
    Reserve(frames);
    CheckWrite(sf_writef_int(file_, samples, frames), frames);
}

void OutputFile::Write(const float* samples, std::int64_t frames)
{
    if (pcmBytes_ != 0) {
        const std::int64_t count = frames * channels_;
        if (pcm_.size() < static_cast<std::size_t>(count * pcmBytes_))
            pcm_.resize(static_cast<std::size_t>(count * pcmBytes_));
        if (EncodeClippedPcm(samples, pcm_.data(), count, pcmBytes_)) {
            WriteRaw(pcm_.data(), frames, std::int64_t{channels_} * pcmBytes_);
            return;
        }
    }
    Reserve(frames);
    CheckWrite(sf_writef_float(file_, samples, frames), frames);
}

void OutputFile::WriteRaw(const void* bytes, std::int64_t frames, std::int64_t frameBytes)
{
    Reserve(frames);
    CheckWrite(sf_write_raw(file_, bytes, frames * frameBytes) / frameBytes, frames);
}

void DecodePcmFloats(const std::uint8_t* bytes, float* samples, std::int64_t count, int sampleBytes)
{
    // Whole little-endian words loaded as they are (InputFile takes this path on such machines only), so that the
    // loops vectorise; the last 24-bit sample is read byte by byte, as a word would reach past the buffer.
    if (sampleBytes == 2) {
        for (std::int64_t i = 0; i < count; ++i) {
            std::int16_t value;
            std::memcpy(&value, bytes + 2 * i, sizeof(value));
            samples[i] = frontend::Int16Codec::ToFloat(value);
        }
        return;
    }
    std::int64_t i = 0;
    for (; i + 1 < count; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes + 3 * i, sizeof(word));
        samples[i] = frontend::Int24MsbCodec::ToFloat(static_cast<std::int32_t>(word << 8));
    }
    if (i < count) samples[i] = frontend::Int24MsbCodec::ToFloat(frontend::Int24MsbCodec::Decode(bytes + 3 * i));
}

namespace {

// One sample's clipped conversion as EncodeClippedPcm describes it (not NaN), at full scale 2^31.
std::int32_t ClippedPcmValue(float sample)
{
    const float scaled = sample * 2147483648.0f;
    // libsndfile compares with 0x7FFFFFFF in double: 2^31 is the first float at or above it.
    if (static_cast<double>(scaled) >= 2147483647.0) return INT32_MAX;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(std::lrintf(scaled));
}

template <int BYTES> void EncodePcm(std::uint8_t* at, std::int32_t value)
{
    if constexpr (BYTES == 2)
        frontend::Int16Codec::Encode(at, static_cast<std::int16_t>(value >> 16));
    else
        frontend::Int24MsbCodec::Encode(at, value);
}

template <int BYTES> bool EncodeClipped(const float* samples, std::uint8_t* bytes, std::int64_t count)
{
    std::int64_t i = 0;
#if defined(__SSE2__)
    // cvtps2dq rounds as lrintf does (to nearest even, the default mode) and gives INT32_MIN below -2^31 and for
    // -inf, which is the clipped value there.
    const __m128 scale = _mm_set1_ps(2147483648.0f);
    for (; i + 4 <= count; i += 4) {
        const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(samples + i), scale);
        if (_mm_movemask_ps(_mm_cmpunord_ps(scaled, scaled)) != 0) return false;
        const __m128i high = _mm_castps_si128(_mm_cmpge_ps(scaled, scale));
        const __m128i rounded = _mm_cvtps_epi32(scaled);
        const __m128i clipped =
            _mm_or_si128(_mm_andnot_si128(high, rounded), _mm_and_si128(high, _mm_set1_epi32(INT32_MAX)));
        alignas(16) std::int32_t values[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(values), clipped);
        EncodePcm<BYTES>(bytes + BYTES * i, values[0]);
        EncodePcm<BYTES>(bytes + BYTES * (i + 1), values[1]);
        EncodePcm<BYTES>(bytes + BYTES * (i + 2), values[2]);
        EncodePcm<BYTES>(bytes + BYTES * (i + 3), values[3]);
    }
#endif
    for (; i < count; ++i) {
        if (std::isnan(samples[i])) return false;
        EncodePcm<BYTES>(bytes + BYTES * i, ClippedPcmValue(samples[i]));
    }
    return true;
}

} // namespace

bool EncodeClippedPcm(const float* samples, std::uint8_t* bytes, std::int64_t count, int sampleBytes)
{
    return sampleBytes == 2 ? EncodeClipped<2>(samples, bytes, count) : EncodeClipped<3>(samples, bytes, count);
}

bool CarriesRawBytes(SNDFILE* file, int format, int subtype)
{
    if ((format & SF_FORMAT_SUBMASK) != subtype) return false;
    // Containers whose audio is one run of PCM (not FLAC, whose subtype also names a sample width).
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_CAF:
    case SF_FORMAT_AU:
    case SF_FORMAT_RAW:
        break;
    default:
        return false;
    }
    return sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE;
}

void RenameOutput(const OutputTarget& target, const std::string& tempPath)
{
    const std::string& name = target.name;
    // Without --force an output that appeared meanwhile is still not replaced.
    const std::string& path = target.path;
    if (!target.force) {
        if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno == EEXIST) Fail(name, "already exists (use --force to replace it)");
        if (errno != EINVAL && errno != ENOSYS) Fail(name, SystemReason(errno));
    }
    if (std::rename(tempPath.c_str(), path.c_str()) != 0) Fail(name, SystemReason(errno));
}

void OutputFile::StartFlush()
{
    if (!target_.stream) io_->StartFlush();
}

void OutputFile::Commit()
{
    const std::string& name = target_.name;
    // Encoders flush their last frames on closing; a failure there is a failed write like any other.
    const int error = sf_error(file_);
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (io_->Error() != 0) Fail(name, io_->Reason());
    if (error != SF_ERR_NO_ERROR || closed != SF_ERR_NO_ERROR)
        Fail(name, std::string("closing failed: ") + sf_error_number(closed != SF_ERR_NO_ERROR ? closed : error));
    // A file is on its disk before it is renamed into place: a late failure of the file system (a quota, a
    // network disk) shows here, not after success was reported.
    io_->Finish(!target_.stream);
    if (io_->Error() != 0) Fail(name, io_->Reason());
    if (target_.stream) {
        committed_ = true;
        return;
    }
    RenameOutput(target_, tempPath_);
    committed_ = true;
    ReleaseTemporaryIn(slot_);
}

} // namespace orvo
