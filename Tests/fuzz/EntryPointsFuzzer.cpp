// libFuzzer target for the six entry points. The input bytes are a script of calls on two instance slots:
// InitEffect and ReinitEffect with any format, Process with any frame count on buffers sized exactly for the
// stored layout (so AddressSanitizer sees any byte outside), SetParam and GetParam with any ID and value, null
// pointers included, and Deallocate. Besides crashes, leaks and undefined behaviour it checks what a host relies
// on: the result codes, nothing written on a refused call, limited integer output within 0.99 of full scale,
// bypassed integer audio byte for byte at gain 1, the same output however a call is split when no fade runs, and
// an instance state that stays sound (no NaN or infinite gain, filter or fade; positions within the ring).
#include "FuzzCheck.h"
#include "support/HostBuffer.h"
#include "support/StateChecks.h"

#include "OrvoLimiter.h"
#include "effect/LimiterEffect.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// ORVO_FUZZ_TRACE=1 in the environment prints each call, to read a crashing input as a program.
const bool TRACE = std::getenv("ORVO_FUZZ_TRACE") != nullptr;
#define TRACE_CALL(...)                                                                                                \
    do {                                                                                                               \
        if (TRACE) std::fprintf(stderr, __VA_ARGS__);                                                                  \
    } while (0)

// Buffers beyond this are shrunk to fit, so one input cannot take seconds.
constexpr std::size_t MOST_BUFFER_BYTES = 1u << 21;

class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Done() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | (static_cast<std::uint32_t>(U16()) << 16); }

    // A value from the table most of the time; any value when the selector points past it.
    template <typename T, std::size_t N, typename Any> T Pick(const T (&table)[N], Any any)
    {
        const std::uint8_t selector = Byte();
        return selector < N ? table[selector] : static_cast<T>((this->*any)());
    }

    // The rest of the script, for audio bytes; at least one byte.
    const std::uint8_t* Rest() const { return at_ < size_ ? data_ + at_ : &zero_; }
    std::size_t RestSize() const { return at_ < size_ ? size_ - at_ : 1; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint8_t zero_ = 0;
};

const std::uint8_t WIDTHS[] = {16, 24, 32, 0, 8, 15, 17, 23, 25, 31, 33, 255};
const std::uint8_t CHANNELS[] = {2, 0, 1, 3, 6, 255};
const std::uint32_t RATES[] = {48000, 44100, 96000, 8000, 0, 1, 500, 16777217, 2147483648u, 4294967295u};
const std::uint32_t FRAMES[] = {0,    1,    2,    31,    32,    33,    130,   131,  132, 1023,
                                1024, 1025, 4096, 65535, 65536, 65537, 66560, 5000, 2048};
const std::uint32_t PARAMS[] = {PARAM_BYPASS, PARAM_FADE_TIME_MS, PARAM_RESET_LIMITER, 0, 2};
const std::int32_t VALUES[] = {0, 1,   2,  BYPASS_FADE, BYPASS_FADE | BYPASS_ON, -1, 0x7FFFFFFF, INT32_MIN,
                               5, 200, 50, 2147483584};

const float SPECIALS[] = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          0.25f,
                          16.0f,
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::signaling_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          FLT_MAX,
                          -FLT_MAX,
                          FLT_MIN,
                          FLT_TRUE_MIN,
                          -FLT_TRUE_MIN,
                          1e30f,
                          6e8f,
                          0.630957365f};

std::size_t SampleBytes(const LimiterEffect& effect)
{
    const unsigned bytes = effect.sampleBits / 8u;
    return bytes == 2 || bytes == 3 ? bytes : 4;
}

bool IsInteger(const LimiterEffect& effect)
{
    return SampleBytes(effect) != 4;
}

HostBuffer MakeBuffer(const LimiterEffect& effect, std::uint32_t frames)
{
    return HostBuffer(static_cast<int>(SampleBytes(effect)), effect.channelCount, effect.interleaved != 0, frames);
}

// Host audio buffers for one call, in the instance's stored layout, each allocated to its exact size (an
// interleaved frame holds the stored channel count, whatever it is).
struct HostAudio {
    HostAudio(const LimiterEffect& effect, std::uint32_t frameCount)
        : interleaved(effect.interleaved != 0), sampleBytes(SampleBytes(effect)), frames(frameCount),
          frameBytes((interleaved ? std::size_t{effect.channelCount} : 1) * sampleBytes),
          in(MakeBuffer(effect, frameCount)), out(MakeBuffer(effect, frameCount))
    {
    }

    bool interleaved;
    std::size_t sampleBytes;
    std::size_t frames;
    std::size_t frameBytes;
    HostBuffer in;
    HostBuffer out;
};

// The buffers of one HostBuffer (one interleaved, or left and right).
int BufferCount(const HostBuffer& buffer)
{
    return buffer.interleaved ? 1 : 2;
}

void FillAudio(Script& script, HostAudio* audio)
{
    const std::uint8_t mode = script.Byte() % 4;
    const std::uint8_t* rest = script.Rest();
    const std::size_t restSize = script.RestSize();
    std::uint32_t noise = 0x9E3779B9u ^ script.Byte();
    for (int b = 0; b < BufferCount(audio->in); ++b) {
        std::uint8_t* buffer = audio->in.Data(b);
        const std::size_t size = audio->in.Size(b);
        std::size_t i = 0;
        if (mode == 0 || audio->sampleBytes != 4) {
            // The script's own bytes, over and over: any bit pattern, any integer sample.
            for (std::size_t at = 0; at < size; ++at)
                buffer[at] = rest[i++ % restSize];
            continue;
        }
        const float constant = SPECIALS[rest[0] % (sizeof(SPECIALS) / sizeof(SPECIALS[0]))];
        for (std::size_t at = 0; at + 4 <= size; at += 4, ++i) {
            float x;
            if (mode == 1) {
                x = SPECIALS[rest[i % restSize] % (sizeof(SPECIALS) / sizeof(SPECIALS[0]))];
            } else if (mode == 2) {
                x = constant; // a long run of one value: minutes of infinity in miniature
            } else {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                x = static_cast<float>(static_cast<std::int32_t>(noise)) * 0x1p-29f; // up to 4 times full scale
            }
            std::memcpy(&buffer[at], &x, 4);
        }
    }
}

struct Pointers {
    void* array[2];
};

// The argument Process gets: the buffer itself, or a heap array of two channel pointers (exactly two, so that
// reading a third is caught).
struct Argument {
    Argument(HostBuffer* buffers, int nullChannel)
    {
        if (buffers->interleaved) {
            value = buffers->Data(0);
            return;
        }
        planar = new Pointers{{buffers->Data(0), buffers->Data(1)}};
        if (nullChannel >= 0) planar->array[nullChannel] = nullptr;
        value = planar->array;
    }
    ~Argument() { delete planar; }
    Argument(const Argument&) = delete;
    Argument& operator=(const Argument&) = delete;

    Pointers* planar = nullptr;
    void* value = nullptr;
};

void ExpectSound(const LimiterEffect& effect, const char* after)
{
    const std::string fault = DescribeStateFault(effect);
    FUZZ_CHECK(fault.empty(), "after %s: %s", after, fault.c_str());
}

bool SameSample(const HostBuffer& a, const HostBuffer& b, std::size_t frame, int channel)
{
    return std::memcmp(a.Sample(frame, channel), b.Sample(frame, channel), static_cast<std::size_t>(a.sampleBytes)) ==
           0;
}

void FuzzProcess(Script& script, LimiterEffect* effect)
{
    const std::uint32_t requested =
        script.Pick(FRAMES, &Script::U32) | (static_cast<std::uint32_t>(script.Byte() & 3) << 16);
    const std::uint8_t flags = script.Byte();
    const bool inPlace = (flags & 1) != 0;
    const bool split = (flags & 2) != 0;
    const int nullWhat = (flags >> 2) % 16; // 0: input, 1: output, 2, 3: a planar channel; else none

    if (effect == nullptr) {
        FUZZ_CHECK(Process(nullptr, nullptr, nullptr, requested) == RESULT_NULL_POINTER, "null instance");
        return;
    }
    std::uint32_t frames = requested & 0xFFFFu;
    const std::size_t frameBytes =
        (effect->interleaved != 0 ? std::size_t{effect->channelCount} : 1) * SampleBytes(*effect);
    if (frameBytes > 0 && frames * frameBytes > MOST_BUFFER_BYTES)
        frames = static_cast<std::uint32_t>(MOST_BUFFER_BYTES / frameBytes);
    const std::uint32_t frameCount = (requested & 0xFFFF0000u) | frames;

    HostAudio audio(*effect, frames);
    FillAudio(script, &audio);
    for (int b = 0; b < BufferCount(audio.out); ++b)
        for (std::size_t i = 0; i < audio.out.Size(b); ++i)
            audio.out.Data(b)[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    HostBuffer* outBuffers = inPlace ? &audio.in : &audio.out;
    const HostAudio before = audio;

    const bool refusedLayout = effect->interleaved != 0 && effect->channelCount < 2;
    const bool nullBuffer = nullWhat < 2 || (!audio.interleaved && nullWhat < 4);
    Argument input(&audio.in, nullWhat == 2 ? 0 : nullWhat == 3 ? 1 : -1);
    Argument output(outBuffers, -1);
    const void* inArg = nullWhat == 0 ? nullptr : input.value;
    void* outArg = nullWhat == 1 ? nullptr : output.value;

    LimiterEffect start;
    std::memcpy(&start, effect, sizeof(start));
    TRACE_CALL("Process(%s, %s, %u bits %u ch %s, 0x%x)%s%s bypass %d fadeRate %g\n", inArg ? "in" : "null",
               outArg ? "out" : "null", effect->sampleBits, effect->channelCount, audio.interleaved ? "il" : "planar",
               frameCount, inPlace ? " in place" : "", split ? " split" : "", start.bypassState,
               double{start.fadeRate});
    const std::int32_t result = Process(inArg, outArg, effect, frameCount);

    const std::int32_t expected = frames == 0     ? RESULT_OK
                                  : refusedLayout ? RESULT_UNSUPPORTED_FORMAT
                                  : nullBuffer    ? RESULT_NULL_POINTER
                                                  : RESULT_OK;
    FUZZ_CHECK(result == expected, "Process result %d, expected %d (frames %u)", result, expected, frames);
    if (frames == 0 || expected != RESULT_OK) {
        FUZZ_CHECK(std::memcmp(&start, effect, sizeof(start)) == 0, "a refused or empty call changed the instance");
        FUZZ_CHECK(audio.in == before.in, "a refused or empty call wrote the input");
        FUZZ_CHECK(audio.out == before.out, "a refused or empty call wrote the output");
        return;
    }
    ExpectSound(*effect, "Process");

    const HostBuffer& outNow = inPlace ? audio.in : audio.out;
    const HostBuffer& outBefore = inPlace ? before.in : before.out;
    // Samples after the first two of an interleaved frame keep what the output held.
    if (audio.interleaved) {
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t beyond = audio.frameBytes - 2 * audio.sampleBytes;
            FUZZ_CHECK(std::memcmp(outNow.Sample(f, 0) + 2 * audio.sampleBytes,
                                   outBefore.Sample(f, 0) + 2 * audio.sampleBytes, beyond) == 0,
                       "frame %zu: a sample beyond left and right was written", f);
        }
    }

    const bool limiting = start.bypassState == 0;
    const bool noFade = start.fadeRate == 0.0f;
    if (IsInteger(*effect) && limiting) {
        const std::int32_t most = audio.sampleBytes == 2 ? 32439 : 8304722;
        for (std::size_t f = 0; f < frames; ++f)
            for (int c = 0; c < 2; ++c) {
                const std::int32_t v = outNow.Integer(f, c);
                FUZZ_CHECK(v <= most && v >= -most, "limited sample %d beyond 0.99 of full scale", v);
            }
    }
    if (!limiting && noFade) {
        for (std::size_t f = 0; f < frames; ++f)
            for (int c = 0; c < 2; ++c) {
                if (SameSample(outNow, before.in, f, c)) continue;
                float x = 0.0f, y = 0.0f;
                if (!IsInteger(*effect)) {
                    std::memcpy(&x, before.in.Sample(f, c), 4);
                    std::memcpy(&y, outNow.Sample(f, c), 4);
                }
                FUZZ_CHECK(!IsInteger(*effect) && std::isnan(x) && std::isnan(y),
                           "bypassed at gain 1, frame %zu channel %d changed", f, c);
            }
    }

    // The same frames cut into other calls, on a copy of the starting state (the scratch buffers hold nothing
    // between calls, so the copy may share them).
    if (split && noFade) {
        LimiterEffect copy;
        std::memcpy(&copy, &start, sizeof(copy));
        HostAudio again = before;
        HostBuffer& againOut = inPlace ? again.in : again.out;
        const std::size_t step = again.interleaved ? again.frameBytes : again.sampleBytes;
        for (std::uint32_t done = 0; done < frames;) {
            std::uint32_t piece = 1 + script.Pick(FRAMES, &Script::U32) % 1500;
            if (piece > frames - done) piece = frames - done;
            // Each piece in buffers of its own exact size, so a piece's call cannot reach past its end unseen.
            HostBuffer pieceIn = MakeBuffer(*effect, piece);
            HostBuffer pieceOut = MakeBuffer(*effect, piece);
            for (int b = 0; b < BufferCount(pieceIn); ++b) {
                std::memcpy(pieceIn.Data(b), again.in.Data(b) + done * step, piece * step);
                std::memcpy(pieceOut.Data(b), againOut.Data(b) + done * step, piece * step);
            }
            Argument pin(&pieceIn, -1);
            Argument pout(inPlace ? &pieceIn : &pieceOut, -1);
            const std::uint32_t count = piece | (static_cast<std::uint32_t>(script.Byte() & 1) << 16);
            FUZZ_CHECK(Process(pin.value, pout.value, &copy, count) == RESULT_OK, "split call refused");
            const HostBuffer& got = inPlace ? pieceIn : pieceOut;
            for (int b = 0; b < BufferCount(got); ++b)
                std::memcpy(againOut.Data(b) + done * step, got.Data(b), piece * step);
            done += piece;
        }
        FUZZ_CHECK(againOut == outNow, "split calls gave other output than one call of %u frames", frames);
        FUZZ_CHECK(std::memcmp(&copy, effect, sizeof(copy)) == 0, "split calls left another state");
    }
}

void FuzzSetParam(Script& script, LimiterEffect* effect)
{
    const std::uint32_t id = script.Pick(PARAMS, &Script::U32);
    const std::int32_t value = script.Pick(VALUES, &Script::U32);
    const bool nullValue = (script.Byte() & 7) == 0;
    const std::int32_t* pointer = nullValue ? nullptr : &value;
    const bool known = id == PARAM_BYPASS || id == PARAM_FADE_TIME_MS || id == PARAM_RESET_LIMITER;
    if (effect == nullptr) {
        FUZZ_CHECK(SetParam(nullptr, id, pointer) == RESULT_NULL_POINTER, "null instance");
        return;
    }
    LimiterEffect start;
    std::memcpy(&start, effect, sizeof(start));
    TRACE_CALL("SetParam(0x%x, %s%d)\n", id, nullValue ? "null, not " : "", value);
    const std::int32_t result = SetParam(effect, id, pointer);
    const std::int32_t expected = !known                                   ? RESULT_UNKNOWN_PARAM
                                  : nullValue && id != PARAM_RESET_LIMITER ? RESULT_NULL_POINTER
                                                                           : RESULT_OK;
    FUZZ_CHECK(result == expected, "SetParam(0x%x) gave %d, expected %d", id, result, expected);
    if (result != RESULT_OK)
        FUZZ_CHECK(std::memcmp(&start, effect, sizeof(start)) == 0, "a refused SetParam changed the instance");
    if (result == RESULT_OK && id == PARAM_BYPASS && (value & BYPASS_FADE) == 0)
        FUZZ_CHECK(GetParam(effect, PARAM_BYPASS) == (value & BYPASS_ON), "immediate bypass switch not in effect");
    ExpectSound(*effect, "SetParam");
}

void FuzzGetParam(Script& script, LimiterEffect* effect)
{
    const std::uint32_t id = script.Pick(PARAMS, &Script::U32);
    const std::int32_t value = GetParam(effect, id);
    if (effect == nullptr || (id != PARAM_BYPASS && id != PARAM_FADE_TIME_MS))
        FUZZ_CHECK(value == RESULT_UNKNOWN_PARAM, "GetParam(0x%x) gave %d, expected 2", id, value);
    else if (id == PARAM_BYPASS)
        FUZZ_CHECK(value == 0 || value == 1, "bypass state %d", value);
}

// Finite audio after whatever came before: from the lookahead on, every float output is finite again.
void ExpectRecovery(LimiterEffect* effect)
{
    if (IsInteger(*effect) || (effect->interleaved != 0 && effect->channelCount < 2)) return;
    constexpr std::uint32_t FRAMES_AFTER = 2 * ORVO_LATENCY_FRAMES + 100;
    HostAudio audio(*effect, FRAMES_AFTER);
    for (int b = 0; b < BufferCount(audio.in); ++b)
        for (std::size_t at = 0; at + 4 <= audio.in.Size(b); at += 4) {
            const float x = 0.5f;
            std::memcpy(audio.in.Data(b) + at, &x, 4);
        }
    Argument arg(&audio.in, -1);
    FUZZ_CHECK(Process(arg.value, arg.value, effect, FRAMES_AFTER) == RESULT_OK, "recovery call refused");
    ExpectSound(*effect, "recovery");
    for (std::size_t f = ORVO_LATENCY_FRAMES; f < FRAMES_AFTER; ++f)
        for (int c = 0; c < 2; ++c) {
            float y;
            std::memcpy(&y, audio.in.Sample(f, c), 4);
            FUZZ_CHECK(std::isfinite(y), "frame %zu channel %d after finite audio is %g", f, c, double{y});
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Script script(data, size);
    LimiterEffect* slots[2] = {nullptr, nullptr};
    for (int op = 0; op < 48 && !script.Done(); ++op) {
        const std::uint8_t code = script.Byte();
        const bool useNull = (code & 0x80) != 0 && (code & 0x40) != 0;
        LimiterEffect*& slot = slots[(code >> 3) & 1];
        LimiterEffect* target = useNull ? nullptr : slot;
        switch (code % 8) {
        case 0:
        case 1: {
            const std::uint8_t bits = script.Pick(WIDTHS, &Script::Byte);
            const std::uint8_t channels = script.Pick(CHANNELS, &Script::Byte);
            const std::uint8_t layout = script.Byte() % 3 == 0 ? 0 : script.Byte() | 1;
            const std::uint32_t rate = script.Pick(RATES, &Script::U32);
            TRACE_CALL("%s(slot %d, %u bits, %u ch, layout %u, %u Hz)\n", code % 8 == 0 ? "InitEffect" : "ReinitEffect",
                       (code >> 3) & 1, bits, channels, layout, rate);
            if (code % 8 == 0) {
                Deallocate(slot);
                slot = InitEffect(bits, channels, layout, rate);
                const bool supported = (bits == 16 || bits == 24 || bits == 32) && channels == 2;
                FUZZ_CHECK((slot != nullptr) == supported, "InitEffect(%u, %u) %s", bits, channels,
                           slot != nullptr ? "accepted" : "refused");
                if (slot != nullptr) FUZZ_CHECK(slot->interleaved == layout, "layout byte not stored");
            } else {
                ReinitEffect(target, bits, channels, layout, rate);
                if (target == nullptr) break;
                FUZZ_CHECK(target->channelCount == channels && target->sampleBits == bits, "format not stored");
            }
            LimiterEffect* made = code % 8 == 0 ? slot : target;
            if (made == nullptr) break;
            FUZZ_CHECK(GetParam(made, PARAM_BYPASS) == 0 && GetParam(made, PARAM_FADE_TIME_MS) == 200,
                       "a new or re-formatted instance is not limiting with a 200 ms fade");
            ExpectSound(*made, "InitEffect/ReinitEffect");
            break;
        }
        case 2:
        case 3:
        case 4:
            FuzzProcess(script, target);
            break;
        case 5:
            FuzzSetParam(script, target);
            break;
        case 6:
            FuzzGetParam(script, target);
            break;
        case 7:
            FUZZ_CHECK(Deallocate(target) == RESULT_OK, "Deallocate");
            if (target != nullptr) slot = nullptr;
            break;
        }
    }
    for (LimiterEffect*& slot : slots) {
        if (slot == nullptr) continue;
        ExpectRecovery(slot);
        Deallocate(slot);
    }
    return 0;
}
