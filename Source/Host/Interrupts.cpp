#include "Interrupts.h"

#include "Console.h"
#include "SoundFiles.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace orvo {

CancelFlag g_signal{0};

namespace {

// The signals that end the process, handled alike: the unfinished output is removed and the process dies of the
// signal at once, whatever the job's threads are blocked in (a stalled pipe, a slow disk).
constexpr int TERMINATING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

extern "C" void OnSignal(int signal)
{
    g_signal.store(signal);
    RemoveUnfinishedOutputs();
    constexpr char message[] = "orvolimit: interrupted\n";
    const ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)ignored;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void InstallSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : TERMINATING_SIGNALS)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : TERMINATING_SIGNALS)
        sigaction(signal, &action, nullptr);
    // Past a file-size limit a write should fail and be cleaned up like any other, not kill the process; a reader
    // that went away shows up as a failed write (EPIPE) with a clear message and exit status 2.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

void ExitForSignal()
{
    std::fprintf(g_err, "orvolimit: interrupted\n");
    const int signal = g_signal.load();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

} // namespace orvo
