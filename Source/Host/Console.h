// What orvolimit prints besides its results: its own stream for messages, the lock that keeps lines whole
// between the batch's threads, and the progress line on a terminal.
#ifndef ORVO_HOST_CONSOLE_H
#define ORVO_HOST_CONSOLE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace orvo {

// The tool's messages go here: the stream on descriptor 2 (QuietLibraryMessages points stderr elsewhere).
extern std::FILE* g_err;
// Held while a line is printed; whoever prints under it calls ClearProgressLine first.
extern std::mutex g_print;
// Whether a progress line stands on the terminal.
extern std::atomic<bool> g_lineShown;

// Decoders inside libsndfile print notes of their own on the C library's stderr stream; that stream is pointed at
// /dev/null, while the tool's own messages go through g_err.
void QuietLibraryMessages();

// Clears the progress line if one is shown; call under g_print.
void ClearProgressLine();

// Whether everything printed to to reached it (a full disk, a closed pipe).
bool Flushed(std::FILE* to);

// Redraws one status line on stderr at most ten times a second, starting only once the job has taken half a
// second, so short runs print nothing.
class ProgressLine {
  public:
    void Update(std::int64_t done, std::int64_t total, int rate);
    // A line of text instead of the bar (a loudness target's planning passes).
    void Show(const std::string& text);
    void Clear();

  private:
    bool Due();
    bool textShown_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

} // namespace orvo

#endif
