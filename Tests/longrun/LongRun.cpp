// The long run: hours of 48 kHz stereo program material through one instance, cut into calls of random sizes
// (0 to 4096 frames, some with high bits set) with bypass switches, faded switches, fade-time changes and limiter
// resets at random frames, against a reference instance that gets the same audio and the same switches at the
// same frames but other cuts. The two outputs must be bit-identical and the two states equal after every
// passage; the state must stay sound (gain and fade gain within [0, 1], filter finite, positions within the
// ring, the lookahead apart).
//
//   orvo_longrun [--hours H | --seconds S] [--config NAME|all] [--seed N]
//
// NAME is f32-interleaved, f32-planar, s16-interleaved, s16-planar, s24-interleaved or s24-planar. Prints the
// audio time processed and the speed; exits 0 when everything matched, 1 at the first difference, 2 on a bad
// command line.
#include "support/HostBuffer.h"
#include "support/Signals.h"
#include "support/StateChecks.h"

#include "OrvoLimiter.h"
#include "effect/LimiterEffect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t MOST_PASSAGE = 10 * RATE; // frames between two switch points, at most

struct Config {
    const char* name;
    std::uint8_t sampleBits;
    bool interleaved;
};

const Config CONFIGS[] = {
    {"f32-interleaved", 32, true}, {"f32-planar", 32, false},     {"s16-interleaved", 16, true},
    {"s16-planar", 16, false},     {"s24-interleaved", 24, true}, {"s24-planar", 24, false},
};

class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed | 1) {}
    std::uint64_t Next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }

  private:
    std::uint64_t state_;
};

// The frame (counted from 1) on which a falling fade reaches its bottom and switches the bypass state, found by
// stepping a copy of the instance with the library's own ramp; 0 when no fade falls or the bottom lies beyond
// within. The state switched there holds from the next call on, so both runs must have a call end there: a
// different cut would legitimately give other output.
std::size_t FramesToBottom(const LimiterEffect& effect, std::size_t within)
{
    if (!(effect.fadeRate < 0.0f)) return 0;
    LimiterEffect probe;
    std::memcpy(&probe, &effect, sizeof(probe));
    float gain = 0.0f;
    std::uint32_t scaled = 0;
    for (std::size_t k = 1; k <= within; ++k) {
        StepFade(&probe, &gain, &scaled, 1);
        if (!(probe.fadeRate < 0.0f)) return k;
    }
    return 0;
}

// Runs one passage through an instance in calls whose sizes come from cuts, one of them ending at bottom (when
// not 0); in place when out is null.
void RunPassage(LimiterEffect* effect, HostBuffer* in, HostBuffer* out, std::size_t frames, std::size_t bottom,
                Random* cuts, int most)
{
    HostBuffer* target = out != nullptr ? out : in;
    for (std::size_t done = 0; done < frames;) {
        std::uint32_t n = 1 + cuts->Below(static_cast<std::uint32_t>(most));
        if (cuts->Below(50) == 0) n = 0; // an empty call changes nothing
        n = static_cast<std::uint32_t>(std::min<std::size_t>(n, (done < bottom ? bottom : frames) - done));
        const std::uint32_t count = n | (cuts->Below(8) == 0 ? 0x10000u * (1 + cuts->Below(3)) : 0u);
        const std::int32_t result = Process(in->At(done), target->At(done), effect, count);
        if (result != RESULT_OK) {
            std::fprintf(stderr, "orvo_longrun: Process returned %d\n", result);
            std::exit(1);
        }
        done += n;
    }
}

// The switch made at a passage boundary, the same on both instances.
void Switch(LimiterEffect* a, LimiterEffect* b, Random* random)
{
    const std::uint32_t what = random->Below(20);
    std::uint32_t id = PARAM_BYPASS;
    std::int32_t value = 0;
    if (what < 6) {
        value = BYPASS_FADE | static_cast<std::int32_t>(random->Below(2));
    } else if (what < 9) {
        value = static_cast<std::int32_t>(random->Below(2));
    } else if (what < 11) {
        id = PARAM_FADE_TIME_MS;
        const std::int32_t times[] = {0, 1, 50, 200, 500, 2000, -20};
        value = times[random->Below(7)];
    } else if (what == 11) {
        id = PARAM_RESET_LIMITER;
    } else {
        return;
    }
    if (SetParam(a, id, &value) != RESULT_OK || SetParam(b, id, &value) != RESULT_OK) {
        std::fprintf(stderr, "orvo_longrun: SetParam refused\n");
        std::exit(1);
    }
}

bool SameState(const LimiterEffect& a, const LimiterEffect& b)
{
    return std::memcmp(&a.engine, &b.engine, sizeof(a.engine)) == 0 && a.bypassState == b.bypassState &&
           a.pendingBypass == b.pendingBypass && Bits(a.fadeRate) == Bits(b.fadeRate) &&
           Bits(a.fadeGain) == Bits(b.fadeGain) && Bits(a.fadeTime) == Bits(b.fadeTime);
}

std::size_t FirstDifference(const HostBuffer& a, const HostBuffer& b)
{
    for (std::size_t i = 0; i < a.frames; ++i)
        for (int c = 0; c < 2; ++c)
            if (std::memcmp(a.Sample(i, c), b.Sample(i, c), static_cast<std::size_t>(a.sampleBytes)) != 0) return i;
    return 0;
}

// Returns false at the first difference or unsound state, after saying where.
bool RunConfig(const Config& config, double seconds, std::uint32_t seed)
{
    const auto started = std::chrono::steady_clock::now();
    LimiterEffect* a = InitEffect(config.sampleBits, 2, config.interleaved ? 1 : 0, RATE);
    LimiterEffect* b = InitEffect(config.sampleBits, 2, config.interleaved ? 1 : 0, RATE);
    if (a == nullptr || b == nullptr) return false;

    ProgramStream program(seed);
    Random switches(seed * 3 + 1), cutsA(seed * 5 + 2), cutsB(seed * 7 + 3);
    std::vector<float> stereo(2 * MOST_PASSAGE);
    const int sampleBytes = config.sampleBits / 8;
    const auto total = static_cast<std::uint64_t>(seconds * RATE);
    bool ok = true;
    std::uint64_t frame = 0;
    std::uint64_t nextReport = 3600ull * RATE;
    while (frame < total && ok) {
        const std::size_t frames =
            static_cast<std::size_t>(std::min<std::uint64_t>(1 + switches.Below(MOST_PASSAGE), total - frame));
        program.Next(stereo.data(), frames);
        HostBuffer inA(sampleBytes, 2, config.interleaved, frames);
        inA.FillStereo(stereo.data());
        HostBuffer inB = inA;
        HostBuffer outB = inA;
        const std::size_t bottom = FramesToBottom(*a, frames);
        RunPassage(a, &inA, nullptr, frames, bottom, &cutsA, 4096); // in place, long calls
        RunPassage(b, &inB, &outB, frames, bottom, &cutsB, 300);    // separate buffers, short calls
        if (!(inA == outB)) {
            std::fprintf(stderr, "orvo_longrun: %s: output differs at frame %llu\n", config.name,
                         static_cast<unsigned long long>(frame + FirstDifference(inA, outB)));
            ok = false;
        } else if (!SameState(*a, *b)) {
            std::fprintf(stderr, "orvo_longrun: %s: states differ after frame %llu\n", config.name,
                         static_cast<unsigned long long>(frame + frames));
            ok = false;
        } else if (const std::string fault = DescribeStateFault(*a); !fault.empty()) {
            std::fprintf(stderr, "orvo_longrun: %s: after frame %llu: %s\n", config.name,
                         static_cast<unsigned long long>(frame + frames), fault.c_str());
            ok = false;
        }
        frame += frames;
        Switch(a, b, &switches);
        if (frame >= nextReport) {
            std::fprintf(stderr, "orvo_longrun: %s: %.0f h\n", config.name, static_cast<double>(frame) / RATE / 3600.0);
            nextReport += 3600ull * RATE;
        }
    }
    Deallocate(a);
    Deallocate(b);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double audio = static_cast<double>(frame) / RATE;
    std::printf("%s: %.2f h of audio (%llu frames) %s in %.1f s, %.0f times real time (both instances)\n", config.name,
                audio / 3600.0, static_cast<unsigned long long>(frame), ok ? "bit-identical" : "FAILED", wall,
                wall > 0.0 ? audio / wall : 0.0);
    return ok;
}

int Usage()
{
    std::fprintf(stderr, "usage: orvo_longrun [--hours H | --seconds S] [--config NAME|all] [--seed N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0 * 3600.0;
    std::string configName = "all";
    std::uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        char* end = nullptr;
        if (arg == "--hours") {
            seconds = std::strtod(value, &end) * 3600.0;
        } else if (arg == "--seconds") {
            seconds = std::strtod(value, &end);
        } else if (arg == "--seed") {
            seed = static_cast<std::uint32_t>(std::strtoul(value, &end, 10));
        } else if (arg == "--config") {
            configName = value;
            end = argv[i] + configName.size();
        } else {
            return Usage();
        }
        if (end == value || *end != '\0' || !(seconds > 0.0)) return Usage();
    }
    bool any = false, ok = true;
    for (const Config& config : CONFIGS) {
        if (configName != "all" && configName != config.name) continue;
        any = true;
        ok = RunConfig(config, seconds, seed) && ok;
    }
    if (!any) return Usage();
    return ok ? 0 : 1;
}
