// Preloaded into orvolimit by the fault tests: fails one chosen system call (or every one from it on) on the
// descriptors whose path contains a given text, the way a failing disk or a full one would, and counts those
// calls so that a clean run tells the tests where the faults can go. Driven by the environment:
//   ORVO_FAULT_PATH    text the descriptor's path (/proc/self/fd/N) contains; unset: the shim does nothing
//   ORVO_FAULT_CALL    read (read, pread, readv), write (write, pwrite, writev), fsync (fsync, fdatasync), close,
//                      or thread (pthread_create, failing with EAGAIN as under a process limit; the path is not
//                      looked at)
//   ORVO_FAULT_AT      the 1-based number of the matching call that fails; 0 or unset: count only
//   ORVO_FAULT_STICKY  1: every matching call from that one on fails too (a disk that stays full)
//   ORVO_FAULT_ERRNO   EIO (default), ENOSPC or EPIPE
//   ORVO_FAULT_COUNT   file that receives the number of matching calls when the process exits (or _Exits)
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Settings {
    const char* path = nullptr;
    const char* call = "";
    long at = 0;
    bool sticky = false;
    int error = EIO;
    const char* countFile = nullptr;
};

const Settings& Config()
{
    static const Settings settings = [] {
        Settings s;
        s.path = std::getenv("ORVO_FAULT_PATH");
        if (const char* call = std::getenv("ORVO_FAULT_CALL")) s.call = call;
        if (const char* at = std::getenv("ORVO_FAULT_AT")) s.at = std::atol(at);
        if (const char* sticky = std::getenv("ORVO_FAULT_STICKY")) s.sticky = std::strcmp(sticky, "1") == 0;
        if (const char* error = std::getenv("ORVO_FAULT_ERRNO")) {
            if (std::strcmp(error, "ENOSPC") == 0) s.error = ENOSPC;
            if (std::strcmp(error, "EPIPE") == 0) s.error = EPIPE;
        }
        s.countFile = std::getenv("ORVO_FAULT_COUNT");
        return s;
    }();
    return settings;
}

std::atomic<long> g_calls{0};

template <class Function> Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether this call of the given kind is to fail: counted when it is the kind asked for.
bool Counts(const char* kind)
{
    const Settings& s = Config();
    if (s.path == nullptr || std::strcmp(s.call, kind) != 0) return false;
    const long number = ++g_calls;
    return s.at > 0 && (number == s.at || (s.sticky && number > s.at));
}

// Whether this call, of the given kind on fd, is to fail: counted when the descriptor matches.
bool Fails(const char* kind, int fd)
{
    const Settings& s = Config();
    if (s.path == nullptr || std::strcmp(s.call, kind) != 0 || fd < 0) return false;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    if (std::strstr(target, s.path) == nullptr) return false;
    return Counts(kind);
}

__attribute__((destructor)) void WriteCount()
{
    const Settings& s = Config();
    if (s.countFile == nullptr) return;
    static auto realWrite = Next<ssize_t (*)(int, const void*, size_t)>("write");
    const int fd = open(s.countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%ld\n", g_calls.load());
    if (realWrite(fd, text, static_cast<size_t>(length)) != length) {
        // The test reads a missing count as a failure.
    }
    close(fd);
}

} // namespace

extern "C" {

// orvolimit ends by _Exit, which runs no destructors: the count is written on that way out too.
void _Exit(int status) noexcept
{
    WriteCount();
    static auto real = Next<void (*)(int)>("_Exit");
    real(status);
    __builtin_unreachable();
}

ssize_t read(int fd, void* buffer, size_t count)
{
    static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
    if (Fails("read", fd)) return errno = Config().error, -1;
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (Fails("read", fd)) return errno = Config().error, -1;
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    static auto real = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    if (Fails("read", fd)) return errno = Config().error, -1;
    return real(fd, buffer, count, offset);
}

ssize_t readv(int fd, const iovec* vectors, int count)
{
    static auto real = Next<ssize_t (*)(int, const iovec*, int)>("readv");
    if (Fails("read", fd)) return errno = Config().error, -1;
    return real(fd, vectors, count);
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (Fails("write", fd)) return errno = Config().error, -1;
    return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (Fails("write", fd)) return errno = Config().error, -1;
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    static auto real = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (Fails("write", fd)) return errno = Config().error, -1;
    return real(fd, buffer, count, offset);
}

ssize_t writev(int fd, const iovec* vectors, int count)
{
    static auto real = Next<ssize_t (*)(int, const iovec*, int)>("writev");
    if (Fails("write", fd)) return errno = Config().error, -1;
    return real(fd, vectors, count);
}

int fsync(int fd)
{
    static auto real = Next<int (*)(int)>("fsync");
    if (Fails("fsync", fd)) return errno = Config().error, -1;
    return real(fd);
}

int fdatasync(int fd)
{
    static auto real = Next<int (*)(int)>("fdatasync");
    if (Fails("fsync", fd)) return errno = Config().error, -1;
    return real(fd);
}

// As on Linux, the descriptor is closed even when close reports an error.
int close(int fd)
{
    static auto real = Next<int (*)(int)>("close");
    const bool fails = Fails("close", fd);
    const int result = real(fd);
    if (fails) return errno = Config().error, -1;
    return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument)
{
    static auto real = Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    if (Counts("thread")) return EAGAIN;
    return real(thread, attributes, body, argument);
}

} // extern "C"
