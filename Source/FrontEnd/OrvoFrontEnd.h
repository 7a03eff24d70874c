// The front-end layer: what every host of the library needs around its six entry points, in one place.
//
// orvolimit, the Python module, the LV2 plugin and the WebAssembly module all use it; none re-derives what is
// here. It calls the library only through OrvoLimiter.h and is linked into each host, never exported from the
// shared library. Like the library, nothing on the audio path allocates, locks or throws.
#pragma once

#include <OrvoLimiter.h>

namespace orvo::frontend {

// --- Bypass that keeps the latency ---------------------------------------------------------------------------


// --- Gain reduction against the idle gain --------------------------------------------------------------------


// --- Sample codecs -------------------------------------------------------------------------------------------


// --- The report's schema and its JSON writer -----------------------------------------------------------------


} // namespace orvo::frontend
