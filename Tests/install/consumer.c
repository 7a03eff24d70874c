/* A host in miniature, built against an installed OrvoLimiter: limits a full-scale step and checks the delay and
   the first limited sample. Compiled as C and as C++, through the CMake package and through pkg-config. */
#include <OrvoLimiter.h>

#include <stdio.h>
#include <string.h>

#if ORVO_VERSION_NUMBER < ORVO_VERSION(1, 0, 0)
#error "OrvoLimiter 1.0 or later is needed"
#endif

#define FRAMES 256

int main(void)
{
    float left[FRAMES], right[FRAMES];
    float* channels[2];
    uint32_t peak;
    int i;
    LimiterEffect* effect = InitEffect(32, 2, 0, 48000);
    if (effect == NULL) {
        fprintf(stderr, "consumer: InitEffect failed\n");
        return 1;
    }
    for (i = 0; i < FRAMES; ++i)
        left[i] = right[i] = 1.0f;
    channels[0] = left;
    channels[1] = right;
    /* In place, in two calls. */
    if (Process(channels, channels, effect, 100) != RESULT_OK || Process(channels, channels, effect, 0) != RESULT_OK) {
        fprintf(stderr, "consumer: Process failed\n");
        return 1;
    }
    channels[0] = left + 100;
    channels[1] = right + 100;
    if (Process(channels, channels, effect, FRAMES - 100) != RESULT_OK) {
        fprintf(stderr, "consumer: Process failed\n");
        return 1;
    }
    for (i = 0; i < ORVO_LATENCY_FRAMES; ++i) {
        if (left[i] != 0.0f || right[i] != 0.0f) {
            fprintf(stderr, "consumer: frame %d is not silent\n", i);
            return 1;
        }
    }
    /* The first limited sample of a full-scale step, 1.01471066. */
    memcpy(&peak, &left[ORVO_LATENCY_FRAMES], sizeof(peak));
    if (peak != 0x3F81E20Au || memcmp(&left[ORVO_LATENCY_FRAMES], &right[ORVO_LATENCY_FRAMES], sizeof(float)) != 0) {
        fprintf(stderr, "consumer: frame %d is 0x%08lX\n", ORVO_LATENCY_FRAMES, (unsigned long)peak);
        return 1;
    }
    if (GetParam(effect, PARAM_FADE_TIME_MS) != 200 || Deallocate(effect) != RESULT_OK) return 1;
    printf("consumer: ok (OrvoLimiter %d.%d.%d)\n", ORVO_VERSION_MAJOR, ORVO_VERSION_MINOR, ORVO_VERSION_PATCH);
    return 0;
}
