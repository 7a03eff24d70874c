/* A host linked by Microsoft's linker conventions (clang for the MSVC target, lld-link) against the import library
   OrvoLimiter.lib, with no C runtime at all: its entry point returns the exit status. 0: a planar float impulse
   came out exactly ORVO_LATENCY_FRAMES later and nowhere else. */
#include "OrvoLimiter.h"

/* The symbol the MSVC runtime's floating-point support would define; there is no runtime here. */
int _fltused = 0;

static float left[512], right[512];

int Start(void)
{
    float* channels[2] = {left, right};
    LimiterEffect* effect;
    int i;
    left[0] = right[0] = 0.5f;
    effect = InitEffect(32, 2, 0, 44100);
    if (effect == 0) return 2;
    if (Process(channels, channels, effect, 512) != RESULT_OK) return 3;
    if (Deallocate(effect) != RESULT_OK) return 4;
    for (i = 0; i < 512; ++i)
        if ((left[i] != 0.0f) != (i == ORVO_LATENCY_FRAMES) || left[i] != right[i]) return 5;
    return 0;
}
