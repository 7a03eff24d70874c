// A minimal LV2 host for the plugin tests: the plugin binary opened with dlopen, and one instance at a time
// with its control ports, driven as hosts drive it.
#ifndef ORVO_TEST_LV2_TEST_HOST_H
#define ORVO_TEST_LV2_TEST_HOST_H

#include <lv2/core/lv2.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lv2_test {

constexpr double RATE = 48000.0;

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// The plugin binary opened with dlopen, as hosts open it.
class PluginBinary {
  public:
    PluginBinary() : handle_(dlopen(ORVO_LV2_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) return;
        using Entry = const LV2_Descriptor* (*)(std::uint32_t);
        const auto entry = reinterpret_cast<Entry>(dlsym(handle_, "lv2_descriptor"));
        if (entry != nullptr) descriptor_ = entry(0);
    }
    ~PluginBinary()
    {
        if (handle_ != nullptr) dlclose(handle_);
    }
    PluginBinary(const PluginBinary&) = delete;
    PluginBinary& operator=(const PluginBinary&) = delete;

    void* Handle() const { return handle_; }
    const LV2_Descriptor* Descriptor() const { return descriptor_; }

  private:
    void* handle_;
    const LV2_Descriptor* descriptor_ = nullptr;
};

enum Port : std::uint32_t { IN_L, IN_R, OUT_L, OUT_R, ENABLED, FADE_TIME, LATENCY, GAIN_REDUCTION };

// One plugin instance with its control ports; audio ports are connected anew for every run, as hosts may do.
class PluginInstance {
  public:
    explicit PluginInstance(const LV2_Descriptor* descriptor, double rate = RATE) : descriptor_(descriptor)
    {
        static const LV2_Feature* const noFeatures[] = {nullptr};
        handle_ = descriptor_->instantiate(descriptor_, rate, ORVO_LV2_BUNDLE_PATH, noFeatures);
        if (handle_ == nullptr) return;
        descriptor_->connect_port(handle_, ENABLED, &enabled);
        descriptor_->connect_port(handle_, FADE_TIME, &fadeTime);
        descriptor_->connect_port(handle_, LATENCY, &latency);
        descriptor_->connect_port(handle_, GAIN_REDUCTION, &gainReduction);
        Activate();
    }
    ~PluginInstance()
    {
        if (handle_ == nullptr) return;
        Deactivate();
        descriptor_->cleanup(handle_);
    }
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    bool Valid() const { return handle_ != nullptr; }

    // Both are optional in a descriptor.
    void Activate()
    {
        if (descriptor_->activate != nullptr) descriptor_->activate(handle_);
    }
    void Deactivate()
    {
        if (descriptor_->deactivate != nullptr) descriptor_->deactivate(handle_);
    }
    void Restart()
    {
        Deactivate();
        Activate();
    }

    void Run(const float* inL, const float* inR, float* outL, float* outR, std::uint32_t frames)
    {
        descriptor_->connect_port(handle_, IN_L, const_cast<float*>(inL));
        descriptor_->connect_port(handle_, IN_R, const_cast<float*>(inR));
        descriptor_->connect_port(handle_, OUT_L, outL);
        descriptor_->connect_port(handle_, OUT_R, outR);
        descriptor_->run(handle_, frames);
    }

    // Runs the whole of `in` in blocks of `block` frames from `from` on, writing `out`.
    void RunBlocks(const Stereo& in, Stereo* out, std::size_t from, std::size_t count, std::size_t block)
    {
        for (std::size_t done = 0; done < count; done += block) {
            const std::size_t frames = std::min(block, count - done);
            const std::size_t at = from + done;
            Run(&in.left[at], &in.right[at], &out->left[at], &out->right[at], static_cast<std::uint32_t>(frames));
        }
    }

    float enabled = 1.0f;
    float fadeTime = 200.0f;
    float latency = -1.0f;
    float gainReduction = -1.0f;

    // Hosts need not connect an output control port.
    void DisconnectGainReduction() { descriptor_->connect_port(handle_, GAIN_REDUCTION, nullptr); }

  private:
    const LV2_Descriptor* descriptor_;
    LV2_Handle handle_ = nullptr;
};

} // namespace lv2_test

#endif
