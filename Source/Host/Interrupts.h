// The signals that end orvolimit: the unfinished outputs are removed and the process dies of the signal.
#ifndef ORVO_HOST_INTERRUPTS_H
#define ORVO_HOST_INTERRUPTS_H

#include "HostCore.h"

namespace orvo {

// The signal that is ending the run; set by the handler, read by the jobs' threads.
extern CancelFlag g_signal;

void InstallSignalHandlers();

// Ends the process by the signal in g_signal, after saying so.
[[noreturn]] void ExitForSignal();

} // namespace orvo

#endif
