#include "Console.h"

#include <string>
#include <utility>

namespace orvo {

// Decoders inside libsndfile print their own notes on the C library's stderr stream (mpg123's "Illegal
// Audio-MPEG-Header" lines), and the rule is one clear line per problem. So that stream is pointed at /dev/null
// (glibc lets a program assign stderr) while the tool's own messages go through g_err, the original stream on
// descriptor 2. The descriptor itself stays the user's: what writes to it directly, as the sanitizers' reports
// and the C library's fatal errors do, is seen.
std::FILE* g_err = stderr;
std::mutex g_print;
std::atomic<bool> g_lineShown{false};

void QuietLibraryMessages()
{
    std::FILE* null = std::fopen("/dev/null", "we");
    if (null != nullptr) stderr = null;
}

void ClearProgressLine()
{
    if (g_lineShown.exchange(false)) std::fprintf(g_err, "\r%70s\r", "");
}

bool Flushed(std::FILE* to)
{
    return std::fflush(to) == 0 && std::ferror(to) == 0;
}

bool ProgressLine::Due()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(100)) return false;
    last_ = now;
    return true;
}

void ProgressLine::Update(std::int64_t done, std::int64_t total, int rate)
{
    if (!Due()) return;
    std::lock_guard<std::mutex> lock(g_print);
    // A planning line may be longer than the bar.
    if (std::exchange(textShown_, false)) ClearProgressLine();
    g_lineShown = true;
    const double seconds = static_cast<double>(done) / rate;
    if (total > 0) {
        const int percent = static_cast<int>(100 * done / total);
        const int filled = percent * 30 / 100;
        std::fprintf(g_err, "\r[%s%s] %3d%%  %.1f of %.1f s", std::string(filled, '#').c_str(),
                     std::string(30 - filled, ' ').c_str(), percent, seconds, static_cast<double>(total) / rate);
    } else {
        std::fprintf(g_err, "\r%.1f s", seconds);
    }
    std::fflush(g_err);
}

void ProgressLine::Show(const std::string& text)
{
    if (!Due()) return;
    std::lock_guard<std::mutex> lock(g_print);
    if (textShown_) ClearProgressLine();
    g_lineShown = true;
    textShown_ = true;
    std::fprintf(g_err, "\r%.70s", text.c_str());
    std::fflush(g_err);
}

void ProgressLine::Clear()
{
    std::lock_guard<std::mutex> lock(g_print);
    ClearProgressLine();
}

} // namespace orvo
