#include "SoundFiles.h"

#include "HostCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

namespace orvo {

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& reason)
{
    throw HostError(path + ": " + reason);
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

// libsndfile reads a file whose data ends early as a shorter file and only notes it in its log, as
// "<chunk> : <declared> (should be <actual>)". A declared size beyond the actual one means lost audio; a smaller
// one (trailing chunks) or a placeholder size from a streaming writer does not.
bool LogShowsMissingData(SNDFILE* file)
{
    std::vector<char> log(16384);
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    static const std::regex sizeMismatch(R"(:\s*(\d+)\s*\(should be (\d+)\))");
    const std::string text(log.data());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sizeMismatch); it != std::sregex_iterator(); ++it) {
        const unsigned long long declared = std::stoull((*it)[1].str());
        const unsigned long long actual = std::stoull((*it)[2].str());
        if (declared > actual && declared < 0xFFFFFF00ull) return true;
    }
    // AIFF: a COMM chunk that announces more frames than its SSND chunk holds.
    static const std::regex frameMismatch(
        R"(Frame count read from 'COMM' chunk \((\d+)\) not equal to frame count\s*\**\s*calculated from length of 'SSND' chunk \((\d+)\))");
    std::smatch frames;
    if (std::regex_search(text, frames, frameMismatch) && std::stoull(frames[1].str()) > std::stoull(frames[2].str()))
        return true;
    // AU: audio announced at an offset past the end of the file.
    static const std::regex length(R"((?:^|\n)Length\s*:\s*(\d+))");
    static const std::regex offset(R"(Data Offset\s*:\s*(\d+)\s*\n\s*Data Size\s*:\s*(\d+))");
    std::smatch fileLength, dataAt;
    if (std::regex_search(text, fileLength, length) && std::regex_search(text, dataAt, offset) &&
        std::stoull(dataAt[2].str()) > 0 && std::stoull(dataAt[1].str()) >= std::stoull(fileLength[1].str()))
        return true;
    return false;
}

} // namespace

InputFile::InputFile(const std::string& path) : path_(path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) Fail(path, SystemReason(errno));
    if (S_ISDIR(st.st_mode)) Fail(path, "is a directory");
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    // libsndfile refuses a header whose rate or channel count is out of range with an internal-sounding message.
    if (file_ == nullptr && LibraryReason(nullptr).find("SF_INFO struct incomplete") != std::string::npos)
        Fail(path, "the header's sample rate or channel count is out of range");
    if (file_ == nullptr) Fail(path, LibraryReason(nullptr));
}

InputFile::~InputFile()
{
    if (file_ != nullptr) sf_close(file_);
}

std::int64_t InputFile::DeclaredFrames() const
{
    if (!info_.seekable || info_.frames <= 0 || info_.frames == SF_COUNT_MAX) return -1;
    return info_.frames;
}

void InputFile::CheckRead() const
{
    if (sf_error(file_) != SF_ERR_NO_ERROR) Fail(path_, LibraryReason(file_));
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
    const sf_count_t n = sf_readf_float(file_, samples, frames);
    CheckRead();
    return n;
}

void InputFile::CheckComplete(std::int64_t framesRead) const
{
    const std::int64_t declared = DeclaredFrames();
    if ((declared >= 0 && framesRead < declared) || LogShowsMissingData(file_))
        Fail(path_, "truncated: the file ends before the audio its header announces");
}

void CheckOutputPath(const std::string& input, const std::string& output, bool force)
{
    struct stat in {};
    struct stat out {};
    if (stat(output.c_str(), &out) != 0) return;
    if (stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        Fail(output, "is the input file; choose another output");
    if (S_ISDIR(out.st_mode)) Fail(output, "is a directory");
    if (!force) Fail(output, "already exists (use --force to replace it)");
}

OutputFile::OutputFile(const std::string& path, const SF_INFO& info, bool force, bool rf64Downgrade)
    : path_(path), force_(force)
{
    SF_INFO format = info;
    if (!sf_format_check(&format)) Fail(path, "cannot be written as " + FormatName(info.format));

    std::string pattern = DirectoryOf(path) + "/." + BaseName(path) + ".orvolimit-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) Fail(path, "cannot create a file in " + DirectoryOf(path) + ": " + SystemReason(errno));
    tempPath_ = name.data();

    // mkstemp makes the file private; the result gets the mode any new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        const int error = errno;
        close(fd);
        unlink(tempPath_.c_str());
        Fail(path, SystemReason(error));
    }

    file_ = sf_open_fd(fd, SFM_WRITE, &format, SF_TRUE);
    if (file_ == nullptr) {
        const std::string reason = LibraryReason(nullptr);
        close(fd);
        unlink(tempPath_.c_str());
        Fail(path, reason);
    }
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (rf64Downgrade) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

OutputFile::~OutputFile()
{
    if (committed_) return;
    if (file_ != nullptr) sf_close(file_);
    unlink(tempPath_.c_str());
}

void OutputFile::CheckWrite(std::int64_t written, std::int64_t frames) const
{
    if (written == frames) return;
    const int error = errno;
    if (sf_error(file_) != SF_ERR_NO_ERROR) Fail(path_, "write failed: " + LibraryReason(file_));
    Fail(path_, "write failed: " + SystemReason(error != 0 ? error : EIO));
}

void OutputFile::Write(const short* samples, std::int64_t frames)
{
    errno = 0;
    CheckWrite(sf_writef_short(file_, samples, frames), frames);
}

void OutputFile::Write(const int* samples, std::int64_t frames)
{
    errno = 0;
    CheckWrite(sf_writef_int(file_, samples, frames), frames);
}

void OutputFile::Write(const float* samples, std::int64_t frames)
{
    errno = 0;
    CheckWrite(sf_writef_float(file_, samples, frames), frames);
}

void OutputFile::Commit()
{
    errno = 0;
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != SF_ERR_NO_ERROR) {
        const int error = errno;
        Fail(path_, std::string("closing failed: ") + (error != 0 ? SystemReason(error) : sf_error_number(closed)));
    }
    // Without --force an output that appeared meanwhile is still not replaced.
    if (!force_) {
        if (renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
            committed_ = true;
            return;
        }
        if (errno == EEXIST) Fail(path_, "already exists (use --force to replace it)");
        if (errno != EINVAL && errno != ENOSYS) Fail(path_, SystemReason(errno));
    }
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) Fail(path_, SystemReason(errno));
    committed_ = true;
}

} // namespace orvo
