// The front-end layer's bypass and gain readout as plain C functions of the WebAssembly module, for core.js. They
// exist only in the module: the shared library exports its six entry points and nothing else.
#include "OrvoFrontEnd.h"

#include <cstdlib>
#include <new>

namespace fe = orvo::frontend;

extern "C" {

// A bypass record for a stream at sampleRate Hz, or null when memory runs out.
fe::LatentBypass* OrvoBypassCreate(std::uint32_t sampleRate)
{
    // malloc, not operator new, as the layer does: the module imports no abort machinery.
    void* memory = std::malloc(sizeof(fe::LatentBypass));
    if (memory == nullptr) return nullptr;
    auto* bypass = new (memory) fe::LatentBypass{};
    if (!fe::InitLatentBypass(bypass, sampleRate)) {
        std::free(memory);
        return nullptr;
    }
    return bypass;
}

void OrvoBypassFree(fe::LatentBypass* bypass)
{
    if (bypass == nullptr) return;
    fe::FreeLatentBypass(bypass);
    std::free(bypass);
}

void OrvoBypassReset(fe::LatentBypass* bypass)
{
    fe::ResetLatentBypass(bypass);
}

void OrvoBypassSetFadeTime(fe::LatentBypass* bypass, std::int32_t fadeTimeMs)
{
    fe::SetLatentBypassFadeTime(bypass, fadeTimeMs);
}

std::int32_t OrvoBypassFadeTime(const fe::LatentBypass* bypass)
{
    return bypass->fadeTimeMs;
}

void OrvoBypassSwitch(fe::LatentBypass* bypass, std::int32_t limiting, std::int32_t fade)
{
    fe::SwitchLatentBypass(bypass, limiting != 0, fade != 0);
}

// 1 while the output comes from the limiter, 0 from the delay line (a faded switch changes it at the bottom).
std::int32_t OrvoBypassLimiting(const fe::LatentBypass* bypass)
{
    return bypass->limiting ? 1 : 0;
}

// channels: the planar pointer pair, used for input and output alike (in place).
void OrvoBypassProcess(fe::LatentBypass* bypass, float* const* channels, std::uint32_t frames)
{
    const float* input[2] = {channels[0], channels[1]};
    fe::ProcessLatentBypass(bypass, input, channels, frames, nullptr);
}

float OrvoIdleGain(std::uint32_t sampleRate)
{
    return fe::MeasureIdleGain(sampleRate);
}

double OrvoGainReductionDb(float inputOverOutput, float idleGain)
{
    return fe::GainReductionDb(inputOverOutput, idleGain);
}
}
