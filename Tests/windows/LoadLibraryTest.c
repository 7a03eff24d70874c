/* Loads OrvoLimiter.dll at run time as an audio engine would (LoadLibrary, GetProcAddress, no import library),
 * runs one instance per sample format and layout through it and frees everything again.
 * Usage: OrvoLoadLibraryTest PATH-TO-OrvoLimiter.dll. Exits 0 when every check holds. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "OrvoLimiter.h"

typedef LimiterEffect*(ORVO_CALL* InitEffectFn)(uint8_t, uint8_t, uint8_t, uint32_t);
typedef void(ORVO_CALL* ReinitEffectFn)(LimiterEffect*, uint8_t, uint8_t, uint8_t, uint32_t);
typedef int32_t(ORVO_CALL* DeallocateFn)(LimiterEffect*);
typedef int32_t(ORVO_CALL* ProcessFn)(const void*, void*, LimiterEffect*, uint32_t);
typedef int32_t(ORVO_CALL* SetParamFn)(LimiterEffect*, uint32_t, const int32_t*);
typedef int32_t(ORVO_CALL* GetParamFn)(LimiterEffect*, uint32_t);

static struct {
    InitEffectFn initEffect;
    ReinitEffectFn reinitEffect;
    DeallocateFn deallocate;
    ProcessFn process;
    SetParamFn setParam;
    GetParamFn getParam;
} api;

/* More than one internal piece of ORVO_MAX_BLOCK_FRAMES, so the split is exercised through the DLL too. */
#define FRAMES 2500
#define RATE 48000
/* The limited test signal steps from silence to full scale at this frame. */
#define ONSET 300

enum Format { FORMAT_16 = 16, FORMAT_24 = 24, FORMAT_FLOAT = 32 };

static int failures = 0;

static void Check(int ok, const char* what, const char* caseName)
{
    if (!ok) {
        fprintf(stderr, "FAILED (%s): %s\n", caseName, what);
        ++failures;
    }
}

/* GetProcAddress returns a generic function pointer; going through void (*)(void) converts it without a
   function-type warning. */
typedef void (*AnyFunction)(void);
static AnyFunction Lookup(HMODULE dll, const char* name)
{
    AnyFunction function = (AnyFunction)GetProcAddress(dll, name);
    if (function == NULL) {
        fprintf(stderr, "FAILED: GetProcAddress(%s) returned null\n", name);
        ++failures;
    }
    return function;
}

static double FullScale(enum Format format)
{
    return format == FORMAT_16 ? 32768.0 : format == FORMAT_24 ? 8388608.0 : 1.0;
}

static size_t SampleBytes(enum Format format)
{
    return format == FORMAT_16 ? 2 : format == FORMAT_24 ? 3 : 4;
}

/* Sample at index in a little-endian buffer of the format, as a fraction of full scale. */
static double ReadSample(const unsigned char* buffer, size_t index, enum Format format)
{
    const unsigned char* at = buffer + index * SampleBytes(format);
    if (format == FORMAT_16) return (double)(int16_t)(uint16_t)(at[0] | at[1] << 8) / 32768.0;
    if (format == FORMAT_24) {
        int32_t value = (int32_t)((uint32_t)at[0] << 8 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 24) / 256;
        return (double)value / 8388608.0;
    }
    float value;
    memcpy(&value, at, sizeof value);
    return (double)value;
}

static void WriteSample(unsigned char* buffer, size_t index, enum Format format, double fraction)
{
    unsigned char* at = buffer + index * SampleBytes(format);
    if (format == FORMAT_FLOAT) {
        float value = (float)fraction;
        memcpy(at, &value, sizeof value);
        return;
    }
    double scaled = fraction * FullScale(format);
    double top = FullScale(format) - 1.0;
    int32_t value = (int32_t)(scaled > top ? top : scaled);
    for (size_t byte = 0; byte < SampleBytes(format); ++byte)
        at[byte] = (unsigned char)((uint32_t)value >> (8 * byte));
}

/* A step from silence to full scale at ONSET: positive on the left, negative on the right. */
static double StepSignal(size_t frame, int channel)
{
    if (frame < ONSET) return 0.0;
    return channel == 0 ? 1.0 : -1.0;
}

/* Reproducible noise over the whole range, extreme values included. */
static double NoiseSignal(size_t frame, int channel)
{
    uint32_t x = (uint32_t)(frame * 2 + (size_t)channel) * 2654435761u;
    x ^= x >> 15;
    if (frame % 97 == 0) return channel == 0 ? -1.0 : 1.0;
    return (double)(int32_t)x / 2147483648.0;
}

typedef struct {
    const char* name;
    enum Format format;
    int interleaved;
    int bypass;
    double (*signal)(size_t frame, int channel);
} Case;

static void RunCase(const Case* c)
{
    static unsigned char input[2][FRAMES * 4 * 2];
    static unsigned char output[2][FRAMES * 4 * 2];
    memset(input, 0, sizeof input);
    memset(output, 0xA5, sizeof output);

    /* Interleaved: one buffer of L R L R ...; planar: one buffer per channel. */
    for (size_t frame = 0; frame < FRAMES; ++frame) {
        for (int channel = 0; channel < 2; ++channel) {
            double value = c->signal(frame, channel);
            if (c->interleaved)
                WriteSample(input[0], frame * 2 + (size_t)channel, c->format, value);
            else
                WriteSample(input[channel], frame, c->format, value);
        }
    }

    LimiterEffect* instance = api.initEffect((uint8_t)c->format, 2, (uint8_t)(c->interleaved ? 1 : 0), RATE);
    Check(instance != NULL, "InitEffect returns an instance", c->name);
    if (instance == NULL) return;
    Check(api.getParam(instance, PARAM_FADE_TIME_MS) == 200, "the fade time starts at 200 ms", c->name);
    if (c->bypass) {
        const int32_t on = BYPASS_ON;
        Check(api.setParam(instance, PARAM_BYPASS, &on) == RESULT_OK, "SetParam(PARAM_BYPASS) succeeds", c->name);
        Check(api.getParam(instance, PARAM_BYPASS) == 1, "GetParam(PARAM_BYPASS) reads back 1", c->name);
    }

    int32_t result;
    if (c->interleaved) {
        result = api.process(input[0], output[0], instance, FRAMES);
    } else {
        const void* in[2] = {input[0], input[1]};
        void* out[2] = {output[0], output[1]};
        result = api.process(in, out, instance, FRAMES);
    }
    Check(result == RESULT_OK, "Process returns RESULT_OK", c->name);

    if (c->bypass) {
        size_t bytes = FRAMES * 2 * SampleBytes(c->format);
        if (c->interleaved)
            Check(memcmp(input[0], output[0], bytes) == 0, "bypassed audio comes back unchanged", c->name);
        else
            Check(memcmp(input[0], output[0], bytes / 2) == 0 && memcmp(input[1], output[1], bytes / 2) == 0,
                  "bypassed audio comes back unchanged", c->name);
    } else {
        /* The limiter delays by ORVO_LATENCY_FRAMES and pulls the step, boosted by its 4 dB input gain (1.585),
           down to about full scale; the integer formats are clamped to 0.99 of full scale on top of that. */
        const double bound = c->format == FORMAT_FLOAT ? 1.1 : (double)0.99f;
        double peak = 0.0;
        int silentUntilDelayedOnset = 1;
        int finite = 1;
        for (size_t frame = 0; frame < FRAMES; ++frame) {
            for (int channel = 0; channel < 2; ++channel) {
                double value = c->interleaved ? ReadSample(output[0], frame * 2 + (size_t)channel, c->format)
                                              : ReadSample(output[channel], frame, c->format);
                if (!(fabs(value) < HUGE_VAL)) finite = 0; /* NaN fails the comparison too */
                if (frame < ONSET + ORVO_LATENCY_FRAMES && value != 0.0) silentUntilDelayedOnset = 0;
                if (fabs(value) > peak) peak = fabs(value);
            }
        }
        Check(finite, "every output sample is finite", c->name);
        Check(silentUntilDelayedOnset, "output stays silent until the onset has passed the delay", c->name);
        Check(peak <= bound, "the limited peak stays within the bound", c->name);
        Check(peak > 0.85, "the limited step reaches the ceiling's region", c->name);
        printf("%-28s peak %.6f of full scale\n", c->name, peak);
    }

    Check(api.deallocate(instance) == RESULT_OK, "Deallocate returns RESULT_OK", c->name);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH-TO-OrvoLimiter.dll\n", argv[0]);
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        fprintf(stderr, "FAILED: LoadLibrary(%s) failed with error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    api.initEffect = (InitEffectFn)Lookup(dll, "InitEffect");
    api.reinitEffect = (ReinitEffectFn)Lookup(dll, "ReinitEffect");
    api.deallocate = (DeallocateFn)Lookup(dll, "Deallocate");
    api.process = (ProcessFn)Lookup(dll, "Process");
    api.setParam = (SetParamFn)Lookup(dll, "SetParam");
    api.getParam = (GetParamFn)Lookup(dll, "GetParam");

    if (failures == 0) {
        static const Case cases[] = {
            {"16-bit interleaved, bypass", FORMAT_16, 1, 1, NoiseSignal},
            {"16-bit interleaved, limited", FORMAT_16, 1, 0, StepSignal},
            {"24-bit planar, bypass", FORMAT_24, 0, 1, NoiseSignal},
            {"24-bit planar, limited", FORMAT_24, 0, 0, StepSignal},
            {"float interleaved, limited", FORMAT_FLOAT, 1, 0, StepSignal},
            {"float planar, bypass", FORMAT_FLOAT, 0, 1, NoiseSignal},
        };
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
            RunCase(&cases[i]);

        /* ReinitEffect stores a format unchecked; an interleaved frame of one channel holds no stereo pair. */
        LimiterEffect* instance = api.initEffect(16, 2, 1, RATE);
        Check(instance != NULL, "InitEffect returns an instance", "reinit");
        if (instance != NULL) {
            static int16_t samples[64];
            api.reinitEffect(instance, 16, 1, 1, RATE);
            Check(api.process(samples, samples, instance, 32) == RESULT_UNSUPPORTED_FORMAT,
                  "Process refuses a one-channel interleaved format", "reinit");
            api.reinitEffect(instance, 16, 2, 1, RATE);
            Check(api.process(samples, samples, instance, 32) == RESULT_OK, "Process accepts stereo again", "reinit");
            Check(api.deallocate(instance) == RESULT_OK, "Deallocate returns RESULT_OK", "reinit");
        }
        Check(api.deallocate(NULL) == RESULT_OK, "Deallocate(NULL) returns RESULT_OK", "null");
    }

    Check(FreeLibrary(dll) != 0, "FreeLibrary succeeds", "unload");
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
