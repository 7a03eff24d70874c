/*
 * OrvoLimiter: a stereo lookahead peak limiter behind six plain C entry points.
 *
 * API conventions
 *   - One instance per audio stream. InitEffect creates it, Deallocate frees it; the host owns the pointer.
 *   - Calls on one instance never overlap: the host serialises Process, SetParam, GetParam, ReinitEffect and
 *     Deallocate on it. Separate instances share nothing, so different streams may run on different threads.
 *   - Real-time safe: Process, SetParam, GetParam and ReinitEffect allocate nothing, free nothing, take no lock,
 *     do no I/O and never touch the floating-point control state. Only InitEffect and Deallocate use the heap.
 *   - Audio is two channels of 16-bit, packed 24-bit (3 bytes) or 32-bit float samples, either interleaved in
 *     one buffer or planar (an array of two channel-buffer pointers, left first). 16- and 24-bit samples are
 *     little-endian on every processor (big-endian ones included); floats are in the processor's own order.
 *   - Processing in place is allowed where the buffers are identical: output == input for interleaved audio;
 *     for planar audio, each output channel buffer identical to the same channel's input buffer (the pointer
 *     arrays themselves may differ). No other overlap is supported: output buffers that partly overlap the
 *     input (output = input + k frames, for any k other than 0) and crossed planar channels (left output =
 *     right input and right output = left input) give undefined results.
 *   - Latency: the limited output lags the input by ORVO_LATENCY_FRAMES (131) frames in every format; a fresh
 *     or reset instance outputs 131 frames of silence first. Bypassed audio is not delayed.
 *   - Frame counts: the low 16 bits of Process's frameCount are the frames of the call (65536 + k means k;
 *     0 and 65536 do nothing at all). Any such count works; calls above ORVO_MAX_BLOCK_FRAMES (1024) run
 *     internally in pieces with the bypass state and fade gain of the whole call, and give exactly the result
 *     one call would give. How a host cuts a stream into calls never changes its output, only the moment at
 *     which a bypass switch takes effect.
 *   - Bypass is sampled once per call: a switch made by SetParam, or reached at the bottom of a fade inside a
 *     call, takes effect with the next call. While bypassed the limiter stands still and resumes where it
 *     stood.
 *   - The limiter's tuning is fixed (input gain 4 dB, attack 5 ms, release towards a ceiling of -0.848 dBFS);
 *     a host can only restore it. The ceiling is not a bound: short peaks pass it, and float output can pass
 *     0 dBFS. On 16- and 24-bit output the limited signal is clamped to +-0.99 of full scale (+-32439, +-8304722).
 *   - Null instance pointers, and null buffer or value pointers where a call needs one, are refused with
 *     RESULT_NULL_POINTER (or ignored where a call has no result); nothing is read or written.
 *   - Results are bit-exact: every platform and build gives the same output bits for the same input, in the
 *     default floating-point environment. A host thread that enables flush-to-zero or denormals-are-zero gets
 *     different bits wherever subnormal values occur (on the float path, subnormal input samples).
 *   - The library keeps no global state, reads no files or environment and creates no threads.
 */
#ifndef ORVO_LIMITER_H
#define ORVO_LIMITER_H

#include <stdint.h>

#define ORVO_VERSION_MAJOR 1
#define ORVO_VERSION_MINOR 0
#define ORVO_VERSION_PATCH 0
#define ORVO_VERSION(x, y, z) ((x)*10000 + (y)*100 + (z))
#define ORVO_VERSION_NUMBER ORVO_VERSION(ORVO_VERSION_MAJOR, ORVO_VERSION_MINOR, ORVO_VERSION_PATCH)

#if defined(_WIN32)
#if defined(ORVO_BUILDING_LIBRARY)
#define ORVO_API __declspec(dllexport)
#elif defined(ORVO_STATIC)
#define ORVO_API
#else
#define ORVO_API __declspec(dllimport)
#endif
#define ORVO_CALL __cdecl
#else
#if defined(ORVO_BUILDING_LIBRARY)
#define ORVO_API __attribute__((visibility("default")))
#else
#define ORVO_API
#endif
#define ORVO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque effect instance. */
typedef struct LimiterEffect LimiterEffect;

/* Delay of the limited output behind the input, in frames. */
#define ORVO_LATENCY_FRAMES 131
/* Frames the library works on at a time; larger Process calls are split internally. */
#define ORVO_MAX_BLOCK_FRAMES 1024

/* Parameter IDs for SetParam and GetParam. */
#define PARAM_BYPASS 0x10010040u
#define PARAM_FADE_TIME_MS 0x10010050u
#define PARAM_RESET_LIMITER 0x10707u

/* Flag bits of a PARAM_BYPASS value; all other bits are ignored. */
#define BYPASS_ON 0x1
#define BYPASS_FADE 0x10000

/* Result codes. */
#define RESULT_OK 0
/* A null instance, buffer or value pointer where the call needs one. Nothing was read or written. */
#define RESULT_NULL_POINTER 1
/* A parameter ID that the call does not handle. */
#define RESULT_UNKNOWN_PARAM 2
/* Process on an interleaved instance whose stored channel count is below 2 (only ReinitEffect can store one):
   such a frame holds no left/right pair. Nothing is read or written and the crossfade does not advance. */
#define RESULT_UNSUPPORTED_FORMAT 3

/* Creates an instance for sampleBits 16, 24 or 32 (float) and channelCount 2, interleaved (non-zero byte) or
   planar (0), at sampleRate Hz (any value, 0 included). Returns null for any other width or channel count, or
   when memory runs out (nothing is left allocated). The instance starts limiting, with a 200 ms crossfade.
   Rates whose float value is 2^31 Hz or more (2147483584 and up) are taken as 2147483647 Hz. */
ORVO_API LimiterEffect* ORVO_CALL InitEffect(uint8_t sampleBits, uint8_t channelCount, uint8_t interleaved,
                                             uint32_t sampleRate);

/* Re-formats a live instance in place and resets it as InitEffect does: limiting, fade time 200 ms, default
   limiter settings, cleared delay line. Stores the arguments unchecked; Process then treats widths 16-23 as
   16-bit, 24-31 as packed 24-bit and anything else as float, and refuses interleaved channel counts below 2
   (see RESULT_UNSUPPORTED_FORMAT). Never allocates. A null instance is ignored. */
ORVO_API void ORVO_CALL ReinitEffect(LimiterEffect* instance, uint8_t sampleBits, uint8_t channelCount,
                                     uint8_t interleaved, uint32_t sampleRate);

/* Frees the instance and everything it owns. Returns RESULT_OK; null is accepted and does nothing, as with
   free(). The pointer must not be used afterwards. */
ORVO_API int32_t ORVO_CALL Deallocate(LimiterEffect* instance);

/* Limits frameCount frames (its low 16 bits) from input into output, in the instance's format and layout.
   Interleaved: input/output point at the first sample; a frame is channelCount samples, of which only the
   first two (left, right) are read and written. Planar: input/output point at an array of two channel
   pointers. A NaN sample is fed to the limiter as 0.0, so a channel never turns NaN for good (that sample
   comes out as silence 131 frames later); infinite samples are limited like any loud sample and come out as
   infinities of their own sign. Bypassed audio passes through untouched (16- and 24-bit byte for byte, NaN
   included). Float NaN output has the same bits on every processor: a bypassed NaN sample keeps its sign and
   payload (a signalling NaN comes out quiet); a NaN made by the arithmetic (an infinite sample times a fade
   gain of 0) is 0xFFC00000. Returns RESULT_OK, RESULT_NULL_POINTER, or RESULT_UNSUPPORTED_FORMAT. A count of 0
   (mod 65536) returns RESULT_OK before anything else is looked at. */
ORVO_API int32_t ORVO_CALL Process(const void* input, void* output, LimiterEffect* instance, uint32_t frameCount);

/* PARAM_BYPASS: *value's BYPASS_ON bit is the new state; with BYPASS_FADE the switch happens at the bottom of
   a fade-out/fade-in over the fade time, else at once (effective from the next Process call).
   PARAM_FADE_TIME_MS: *value is the crossfade time in ms (any value; 0 switches within two frames, a negative
   time ends the fade at once without switching). The gain moves by 2 / (fade time x rate) per frame and a
   step below 2^-25 is lost in rounding, so a fade above about 1398 s at 48 kHz never switches: use an
   immediate switch for anything that long. PARAM_RESET_LIMITER: restores the default limiter settings
   and clears the delay line; value is not read and may be null.
   Returns RESULT_OK, RESULT_UNKNOWN_PARAM (nothing read or changed), or RESULT_NULL_POINTER for a null
   instance, or a null value where one is read. */
ORVO_API int32_t ORVO_CALL SetParam(LimiterEffect* instance, uint32_t paramId, const int32_t* value);

/* PARAM_BYPASS: the bypass state, 0 or 1 (during a faded switch, the old state until the fade's bottom).
   PARAM_FADE_TIME_MS: the fade time in whole ms, truncated (251 reads back as 250), saturated to the int32
   range. Any other ID, or a null instance: 2. */
ORVO_API int32_t ORVO_CALL GetParam(LimiterEffect* instance, uint32_t paramId);

#ifdef __cplusplus
}
#endif

#endif
