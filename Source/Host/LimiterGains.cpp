#include "LimiterGains.h"

#include <OrvoFrontEnd.h>
#include <OrvoLimiter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvo {

double IdleGain()
{
    // Measured at one rate for every file: the figures of a run never depend on its input's rate.
    static const double gain = frontend::MeasureIdleGain(48000);
    return gain;
}

double IntegerClampLevel(SamplePath path)
{
    switch (path) {
    case SamplePath::Int16:
        return frontend::Int16Codec::CLAMP_LEVEL;
    case SamplePath::Int24:
        return frontend::Int24MsbCodec::CLAMP_LEVEL;
    default:
        return 0.0;
    }
}

} // namespace orvo
