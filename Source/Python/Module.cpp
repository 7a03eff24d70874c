// orvolimiter._orvolimiter: the Limiter class on the library's public entry points, and limit_file on the
// command-line host's core. Both do their work with the GIL released.
#include "Batch.h"
#include "FileReport.h"
#include "HostCore.h"
#include "Targets.h"

#include <OrvoFrontEnd.h>
#include <OrvoLimiter.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// A block longer than this is handed to the library in calls of this many frames: a whole number of the
// library's internal pieces, below its 16-bit frame count.
constexpr std::int64_t CALL_FRAMES = 63 * ORVO_MAX_BLOCK_FRAMES;
// Blocks of at least this many frames are limited with the GIL released.
constexpr std::int64_t RELEASE_FRAMES = 4096;
constexpr std::int32_t INT24_MIN = orvo::frontend::Int24LsbCodec::LOWEST;
constexpr std::int32_t INT24_MAX = orvo::frontend::Int24LsbCodec::HIGHEST;

enum class Format { Float32, Int16, Int24 };

struct FormatInfo {
    Format format;
    const char* name;      // the sample_format argument
    const char* dtypeName; // what numpy calls the arrays it takes
    std::uint8_t bits;     // InitEffect's sample width
    std::size_t bytes;     // bytes per sample in the library's buffers
};

constexpr FormatInfo FORMATS[] = {
    {Format::Float32, "float32", "float32", orvo::frontend::Float32Codec::BITS, orvo::frontend::Float32Codec::BYTES},
    {Format::Int16, "int16", "int16", orvo::frontend::Int16Codec::BITS, orvo::frontend::Int16Codec::BYTES},
    {Format::Int24, "int24", "int32", orvo::frontend::Int24LsbCodec::BITS, orvo::frontend::Int24LsbCodec::BYTES},
};

const FormatInfo& FormatFromName(const std::string& name)
{
    for (const auto& info : FORMATS)
        if (name == info.name) return info;
    throw py::value_error("sample_format must be 'float32', 'int16' or 'int24', not '" + name + "'");
}

bool HasDtype(const py::array& array, Format format)
{
    switch (format) {
    case Format::Float32:
        return py::isinstance<py::array_t<float, 0>>(array);
    case Format::Int16:
        return py::isinstance<py::array_t<std::int16_t, 0>>(array);
    case Format::Int24:
        return py::isinstance<py::array_t<std::int32_t, 0>>(array);
    }
    return false;
}

// Where a block's samples are: frame i of channel c is at data + i * frameStride + c * channelStride (bytes).
// Mono blocks have one channel, limited as dual mono.
struct Layout {
    std::int64_t frames = 0;
    int channels = 2;
    bool channelsFirst = false;
    bool clearOrientation = true; // false for a (2, 2) block that either orientation fits
    std::ptrdiff_t frameStride = 0;
    std::ptrdiff_t channelStride = 0;
};

std::string ShapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// Each channel's frames one sample apart (planar rows, or mono), or whole frames one after another
// (interleaved): what a slice along the frame axis of a C- or Fortran-ordered array keeps.
bool FramesContiguous(const Layout& layout, py::ssize_t item)
{
    return layout.frames <= 1 || layout.frameStride == item ||
           (layout.channels == 2 && layout.frameStride == 2 * item && layout.channelStride == item);
}

Layout StereoLayout(const py::array& array, bool channelsFirst)
{
    Layout layout;
    layout.channelsFirst = channelsFirst;
    const int frameAxis = channelsFirst ? 1 : 0;
    layout.frames = array.shape(frameAxis);
    layout.frameStride = array.strides(frameAxis);
    layout.channelStride = array.strides(1 - frameAxis);
    return layout;
}

// Reads shape and strides. A (2, 2) block is ambiguous: it takes the only orientation whose frames are contiguous
// where just one is (a slice of a longer array), else that of the last block that had a clear one
// (channelsFirst), frames first before any.
Layout LayoutOf(const py::array& array, const char* what, bool channelsFirst, bool mayFlip = true)
{
    Layout layout;
    if (array.ndim() == 1) {
        layout.frames = array.shape(0);
        layout.channels = 1;
        layout.frameStride = array.strides(0);
    } else if (array.ndim() == 2 && array.shape(0) == 2 && array.shape(1) == 2) {
        layout = StereoLayout(array, channelsFirst);
        const Layout other = StereoLayout(array, !channelsFirst);
        if (!FramesContiguous(layout, array.itemsize()) && FramesContiguous(other, array.itemsize()) && mayFlip)
            layout = other;
        else
            layout.clearOrientation = false;
    } else if (array.ndim() == 2 && (array.shape(0) == 2 || array.shape(1) == 2)) {
        layout = StereoLayout(array, array.shape(0) == 2);
    } else {
        throw py::value_error(std::string(what) + " must have shape (frames, 2), (2, frames) or (frames,), not " +
                              ShapeText(array));
    }
    return layout;
}

bool SameLayout(const Layout& a, const Layout& b)
{
    return a.frames == b.frames && a.channels == b.channels && a.channelsFirst == b.channelsFirst &&
           (a.frames <= 1 || a.frameStride == b.frameStride) && (a.channels == 1 || a.channelStride == b.channelStride);
}

// numpy's samples of each format as the layer's codecs hold them: float32, int16, and int32 holding 24-bit values.
template <class F> void ForCodec(Format format, F f)
{
    switch (format) {
    case Format::Float32:
        f(orvo::frontend::Float32Codec{});
        break;
    case Format::Int16:
        f(orvo::frontend::Int16Codec{});
        break;
    case Format::Int24:
        f(orvo::frontend::Int24LsbCodec{});
        break;
    }
}

// A Python int within [low, high]; ValueError with message and the value otherwise, however large it is.
long long IntInRange(const py::object& value, long long low, long long high, const std::string& message)
{
    const py::int_ number = py::reinterpret_borrow<py::int_>(value);
    if (number < py::int_(low) || number > py::int_(high))
        throw py::value_error(message + ", not " + py::str(static_cast<const py::object&>(number)).cast<std::string>());
    return number.cast<long long>();
}

class Limiter {
  public:
    Limiter(py::object sampleRate, const std::string& sampleFormat, bool keepLatency)
        : info_(FormatFromName(sampleFormat)), keepLatency_(keepLatency)
    {
        if (!py::isinstance<py::int_>(sampleRate) || py::isinstance<py::bool_>(sampleRate))
            throw py::type_error("sample_rate must be an int (Hz), not " +
                                 std::string(py::str(py::type::handle_of(sampleRate).attr("__name__"))));
        const auto rate = IntInRange(sampleRate, 1, 4294967295LL, "sample_rate must be between 1 and 4294967295 Hz");
        rate_ = static_cast<std::uint32_t>(rate);
        if (keepLatency_) {
            // The layer's bypass runs on the float path only.
            if (info_.format != Format::Float32)
                throw py::value_error(std::string("keep_latency needs sample_format='float32', not '") + info_.name +
                                      "'");
            if (!orvo::frontend::InitLatentBypass(&bypass_, rate_)) throw std::bad_alloc();
            return;
        }
        instance_ = InitEffect(info_.bits, 2, 1, rate_);
        if (instance_ == nullptr) throw std::bad_alloc();
    }
    ~Limiter()
    {
        Deallocate(instance_);
        orvo::frontend::FreeLatentBypass(&bypass_);
    }
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    py::array ProcessBlock(py::object blockObject, py::object outObject)
    {
        if (!py::isinstance<py::array>(blockObject))
            throw py::type_error("block must be a numpy array, not " +
                                 std::string(py::str(py::type::handle_of(blockObject).attr("__name__"))));
        auto block = py::reinterpret_borrow<py::array>(blockObject);
        // float64 (numpy's default, and what soundfile.read returns) is taken as the float32 samples it holds,
        // rounded to nearest as numpy's astype() does; the library computes in float32 and so does the result.
        if (info_.format == Format::Float32 && py::isinstance<py::array_t<double, 0>>(block))
            block = block.attr("astype")(py::dtype::of<float>());
        CheckDtype(block, "block");
        const Layout in = LayoutOf(block, "block", channelsFirst_);

        py::array out;
        if (outObject.is_none()) {
            // Same shape and dtype, and the block's memory order.
            out = py::module_::import("numpy").attr("empty_like")(block);
        } else {
            if (!py::isinstance<py::array>(outObject))
                throw py::type_error("out must be a numpy array, not " +
                                     std::string(py::str(py::type::handle_of(outObject).attr("__name__"))));
            out = py::reinterpret_borrow<py::array>(outObject);
            CheckDtype(out, "out");
            if (out.ndim() != block.ndim() || ShapeText(out) != ShapeText(block))
                throw py::value_error("out must have the block's shape " + ShapeText(block) + ", not " +
                                      ShapeText(out));
            if (!out.writeable()) throw py::value_error("out is read-only");
        }
        const Layout outLayout = LayoutOf(out, "out", in.channelsFirst, false);
        CheckOverlap(block, in, out, outLayout);
        if (in.channels == 2 && in.clearOrientation) channelsFirst_ = in.channelsFirst;

        const auto* source = static_cast<const std::uint8_t*>(block.data());
        auto* target = static_cast<std::uint8_t*>(out.mutable_data());
        if (info_.format == Format::Int24) CheckInt24Range(source, in);
        const bool direct = !keepLatency_ && in.channels == 2 && info_.format != Format::Int24 &&
                            std::endian::native == std::endian::little && IsInterleaved(in, block.itemsize()) &&
                            IsInterleaved(outLayout, block.itemsize());
        if (!direct && scratch_.empty()) scratch_.resize(static_cast<std::size_t>(CALL_FRAMES) * 2 * info_.bytes);

        std::int32_t result = RESULT_OK;
        auto work = [&] {
            for (std::int64_t done = 0; done < in.frames && result == RESULT_OK;) {
                const std::int64_t n = std::min(CALL_FRAMES, in.frames - done);
                if (direct) {
                    result = Process(source + done * in.frameStride, target + done * outLayout.frameStride, instance_,
                                     static_cast<std::uint32_t>(n));
                } else {
                    Gather(source, in, done, n);
                    if (keepLatency_)
                        ProcessKeepingLatency(n);
                    else
                        result = Process(scratch_.data(), scratch_.data(), instance_, static_cast<std::uint32_t>(n));
                    Scatter(target, outLayout, done, n);
                }
                done += n;
            }
        };
        // A short block is done sooner than the GIL changes hands between busy threads, so it keeps the GIL
        // unless another thread is working on this instance.
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        if (in.frames < RELEASE_FRAMES && lock.try_lock()) {
            work();
        } else {
            py::gil_scoped_release release;
            lock.lock();
            work();
            lock.unlock();
        }
        if (result != RESULT_OK)
            throw std::runtime_error("the limiter refused the block (result " + std::to_string(result) + ")");
        return out;
    }

    bool Bypass()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        if (keepLatency_) return !bypass_.limiting;
        return GetParam(instance_, PARAM_BYPASS) != 0;
    }

    void SetBypass(bool on) { Switch(on, false); }
    void FadeBypass(bool on) { Switch(on, true); }
    bool KeepLatency() const { return keepLatency_; }

    int FadeTimeMs()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        if (keepLatency_) return bypass_.fadeTimeMs;
        return GetParam(instance_, PARAM_FADE_TIME_MS);
    }

    void SetFadeTimeMs(py::object value)
    {
        if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
            throw py::type_error("fade_time_ms must be an int (milliseconds)");
        // The library ends a fade of negative length at once without switching, which no caller means.
        const auto ms = IntInRange(value, 0, 2147483647LL, "fade_time_ms must be between 0 and 2147483647");
        if (keepLatency_) {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            orvo::frontend::SetLatentBypassFadeTime(&bypass_, static_cast<std::int32_t>(ms));
            return;
        }
        Set(PARAM_FADE_TIME_MS, static_cast<std::int32_t>(ms));
    }

    void Reset()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        if (keepLatency_)
            orvo::frontend::ResetLatentBypass(&bypass_);
        else
            SetParam(instance_, PARAM_RESET_LIMITER, nullptr);
    }

    std::uint32_t SampleRate() const { return rate_; }
    const char* SampleFormat() const { return info_.name; }

  private:
    void Switch(bool bypassed, bool fade)
    {
        if (!keepLatency_) {
            Set(PARAM_BYPASS, (fade ? BYPASS_FADE : 0) | (bypassed ? BYPASS_ON : 0));
            return;
        }
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        orvo::frontend::SwitchLatentBypass(&bypass_, !bypassed, fade);
    }

    // The n interleaved float frames in scratch_ through the layer's bypass, which takes planar channels.
    void ProcessKeepingLatency(std::int64_t n)
    {
        if (planar_.empty()) planar_.resize(static_cast<std::size_t>(CALL_FRAMES) * 2);
        float* left = planar_.data();
        float* right = left + CALL_FRAMES;
        float frame[2];
        for (std::int64_t i = 0; i < n; ++i) {
            std::memcpy(frame, scratch_.data() + 8 * i, sizeof(frame));
            left[i] = frame[0];
            right[i] = frame[1];
        }
        const float* input[2] = {left, right};
        float* const output[2] = {left, right};
        orvo::frontend::ProcessLatentBypass(&bypass_, input, output, static_cast<std::uint32_t>(n), nullptr);
        for (std::int64_t i = 0; i < n; ++i) {
            frame[0] = left[i];
            frame[1] = right[i];
            std::memcpy(scratch_.data() + 8 * i, frame, sizeof(frame));
        }
    }

    void Set(std::uint32_t id, std::int32_t value)
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        SetParam(instance_, id, &value);
    }

    void CheckDtype(const py::array& array, const char* what) const
    {
        if (HasDtype(array, info_.format)) return;
        const bool orFloat64 = info_.format == Format::Float32 && std::string(what) == "block";
        throw py::type_error(std::string(what) + " must be a " + info_.dtypeName + (orFloat64 ? " or float64" : "") +
                             " array for a Limiter of sample_format='" + info_.name + "', not " +
                             std::string(py::str(array.dtype())));
    }

    static bool IsInterleaved(const Layout& layout, py::ssize_t itemsize)
    {
        return (layout.frames <= 1 || layout.frameStride == 2 * itemsize) && layout.channelStride == itemsize;
    }

    // The same memory in the same layout is limiting in place; any other overlap would overwrite samples before
    // they are read.
    // The bytes a block spans, first and one past the last.
    static std::pair<const std::uint8_t*, const std::uint8_t*> Span(const py::array& array, const Layout& layout)
    {
        const auto* base = static_cast<const std::uint8_t*>(array.data());
        std::ptrdiff_t low = 0;
        std::ptrdiff_t high = array.itemsize();
        const std::ptrdiff_t steps[2] = {(layout.frames - 1) * layout.frameStride,
                                         layout.channels == 2 ? layout.channelStride : 0};
        for (const auto step : steps) {
            if (step < 0)
                low += step;
            else
                high += step;
        }
        return {base + low, base + high};
    }

    // The same memory in the same layout is limiting in place; any other overlap would overwrite samples before
    // they are read.
    static void CheckOverlap(const py::array& block, const Layout& in, const py::array& out, const Layout& outLayout)
    {
        if (in.frames == 0) return;
        const auto a = Span(block, in);
        const auto b = Span(out, outLayout);
        const bool overlap = a.first < b.second && b.first < a.second;
        if (overlap && !(block.data() == out.data() && SameLayout(in, outLayout)))
            throw py::value_error("out overlaps the block without being the same array; pass out=block to limit "
                                  "in place, or another array");
    }

    void CheckInt24Range(const std::uint8_t* source, const Layout& in) const
    {
        for (std::int64_t i = 0; i < in.frames; ++i)
            for (int c = 0; c < in.channels; ++c) {
                std::int32_t value;
                std::memcpy(&value, source + i * in.frameStride + c * in.channelStride, 4);
                if (value < INT24_MIN || value > INT24_MAX)
                    throw py::value_error("block holds " + std::to_string(value) +
                                          ", outside the 24-bit range -8388608..8388607");
            }
    }

    void Gather(const std::uint8_t* source, const Layout& in, std::int64_t first, std::int64_t n)
    {
        ForCodec(info_.format, [&](auto codec) {
            using Codec = decltype(codec);
            typename Codec::Sample left;
            typename Codec::Sample right;
            std::uint8_t* at = scratch_.data();
            const std::ptrdiff_t rightAt = in.channels == 2 ? in.channelStride : 0;
            for (std::int64_t i = first; i < first + n; ++i) {
                const std::uint8_t* frame = source + i * in.frameStride;
                std::memcpy(&left, frame, sizeof(left));
                std::memcpy(&right, frame + rightAt, sizeof(right));
                Codec::Encode(at, left);
                Codec::Encode(at + Codec::BYTES, right);
                at += 2 * Codec::BYTES;
            }
        });
    }

    void Scatter(std::uint8_t* target, const Layout& out, std::int64_t first, std::int64_t n)
    {
        ForCodec(info_.format, [&](auto codec) {
            using Codec = decltype(codec);
            const std::uint8_t* at = scratch_.data();
            for (std::int64_t i = first; i < first + n; ++i) {
                std::uint8_t* frame = target + i * out.frameStride;
                const typename Codec::Sample left = Codec::Decode(at);
                std::memcpy(frame, &left, sizeof(left));
                if (out.channels == 2) {
                    const typename Codec::Sample right = Codec::Decode(at + Codec::BYTES);
                    std::memcpy(frame + out.channelStride, &right, sizeof(right));
                }
                at += 2 * Codec::BYTES;
            }
        });
    }

    const FormatInfo& info_;
    std::uint32_t rate_ = 0;
    LimiterEffect* instance_ = nullptr;
    // With keep_latency, the layer's bypass record instead of instance_, and its planar channels.
    bool keepLatency_ = false;
    orvo::frontend::LatentBypass bypass_{};
    std::vector<float> planar_;
    // Serialises the calls on the instance, which run without the GIL.
    std::mutex mutex_;
    // The library's interleaved stereo frames of one call, for blocks it cannot take as they are.
    std::vector<std::uint8_t> scratch_;
    bool channelsFirst_ = false;
};

// A file name as Python spells it (os.fsdecode), whatever its bytes.
py::object FileNameObject(const std::string& path)
{
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// The report orvolimit --json prints, field for field from the same schema: None where it writes null, the lists
// as lists.
py::dict ReportDict(const orvo::frontend::FileReport& report)
{
    namespace fe = orvo::frontend;
    py::dict d;
    fe::ForEachField(
        fe::FILE_REPORT_FIELDS, report, [&d](const fe::ReportField<fe::FileReport>& field, const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::string>) {
                d[field.name] = field.kind == fe::FieldKind::FileName ? FileNameObject(value) : py::str(value);
            } else if constexpr (std::is_same_v<Value, double>) {
                d[field.name] = std::isfinite(value) ? py::object(py::float_(value)) : py::object(py::none());
            } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
                py::list list;
                for (const auto& item : value)
                    list.append(item);
                d[field.name] = list;
            } else {
                d[field.name] = value;
            }
        });
    return d;
}

std::string FileSystemPath(py::object path, const char* what)
{
    py::object os = py::module_::import("os");
    std::string name;
    try {
        name = os.attr("fsencode")(path).cast<std::string>();
    } catch (py::error_already_set&) {
        throw py::type_error(std::string(what) + " must be a str, bytes or os.PathLike path");
    }
    // The C calls would end the name at the NUL and use another file; os refuses such a name the same way.
    if (name.find('\0') != std::string::npos) throw py::value_error(std::string(what) + ": embedded null byte");
    return name;
}

py::dict LimitFileBinding(py::object input, py::object output, const std::string& path, bool raw, bool bypass,
                          bool force, py::object container, const std::string& sampleFormat, double quality, bool meter,
                          py::object trace, py::object targetLoudness, double maxTruePeak)
{
    orvo::LimitOptions options;
    options.input = FileSystemPath(input, "input");
    options.output = FileSystemPath(output, "output");
    if (path == "auto")
        options.path = orvo::SamplePath::Auto;
    else if (path == "16")
        options.path = orvo::SamplePath::Int16;
    else if (path == "24")
        options.path = orvo::SamplePath::Int24;
    else if (path == "float")
        options.path = orvo::SamplePath::Float;
    else
        throw py::value_error("path must be 'auto', '16', '24' or 'float', not '" + path + "'");
    options.raw = raw;
    options.bypass = bypass;
    options.force = force;
    if (!container.is_none()) {
        const auto name = container.cast<std::string>();
        options.container = orvo::ContainerFromName(name);
        if (options.container == 0) throw py::value_error("container '" + name + "' is not a known container");
    }
    if (sampleFormat != "keep") {
        options.sampleFormat = orvo::SampleFormatFromName(sampleFormat);
        if (options.sampleFormat == 0)
            throw py::value_error("sample_format must be 'keep', '16', '24', '32', 'float' or 'double', not '" +
                                  sampleFormat + "'");
    }

    if (!(quality >= 0.0 && quality <= 1.0))
        throw py::value_error("quality must be between 0 and 1, not " + std::to_string(quality));
    options.quality = quality;
    options.meter = meter;
    if (!trace.is_none()) options.trace = FileSystemPath(trace, "trace");

    // Ctrl-C reaches Python only between bytecodes: look for it a few times a second and stop the job, which
    // then removes its temporary output.
    orvo::CancelFlag cancel{0};
    auto lastCheck = std::chrono::steady_clock::now();
    orvo::ProgressCallback progress = [&](std::int64_t, std::int64_t, int) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastCheck < std::chrono::milliseconds(100)) return;
        lastCheck = now;
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) cancel.store(1);
    };
    std::optional<orvo::TargetPlan> plan;
    if (!targetLoudness.is_none()) {
        const orvo::LoudnessTarget target{targetLoudness.cast<double>(), maxTruePeak};
        if (!(target.loudnessLufs >= -70.0 && target.loudnessLufs <= 0.0))
            throw py::value_error("target_loudness must be between -70 and 0 LUFS");
        if (!(maxTruePeak >= -20.0 && maxTruePeak <= 0.0))
            throw py::value_error("max_true_peak must be between -20 and 0 dBTP");
        if (bypass || !meter || path == "16" || path == "24")
            throw py::value_error("target_loudness needs the limiter, the meter and the float path (no bypass, "
                                  "meter=False or path '16'/'24')");
        plan.emplace(target);
    }
    orvo::LimitSummary summary;
    {
        py::gil_scoped_release release;
        try {
            if (plan) {
                *plan = orvo::PlanTarget({options.input}, plan->target, &cancel);
                orvo::ApplyTargetPlan(*plan, options);
            }
            summary = orvo::LimitFile(options, &cancel, progress);
        } catch (const orvo::Interrupted&) {
            py::gil_scoped_acquire acquire;
            throw py::error_already_set();
        }
    }
    orvo::frontend::FileReport report = orvo::FileReportOf(options, summary);
    if (plan) orvo::AddTargetPlan(report, *plan);
    return ReportDict(report);
}

// orvolimit's plan for -o DIR -r FILES_OR_DIRS: which output each input gets, checked before anything runs.
py::list PlanBatchBinding(const std::vector<py::object>& inputs, py::object outputDir)
{
    orvo::PlanRequest request;
    for (const auto& input : inputs)
        request.inputs.push_back(FileSystemPath(input, "each input"));
    request.outputDir = FileSystemPath(outputDir, "output_dir");
    request.recursive = true;
    std::vector<orvo::BatchItem> items;
    std::vector<std::string> notes;
    // What the folders held that the plan passes over, as warnings (orvolimit prints them as such), also when
    // the plan fails.
    auto warn = [&notes] {
        for (const auto& note : notes) {
            if (PyErr_WarnEx(PyExc_UserWarning, note.c_str(), 1) != 0) throw py::error_already_set();
        }
    };
    try {
        items = orvo::PlanBatch(request, &notes);
    } catch (const orvo::PlanError& e) {
        warn();
        // A folder that cannot be read, or a link loop, is a file error, not a bad argument.
        if (e.status == orvo::EXIT_FILE_ERROR) {
            PyErr_SetString(PyExc_OSError, e.what());
            throw py::error_already_set();
        }
        throw py::value_error(e.what());
    }
    warn();
    py::list plan;
    for (const auto& item : items)
        plan.append(py::make_tuple(FileNameObject(item.input), FileNameObject(item.output)));
    return plan;
}

// Error and UnreachableTargetError, and how the host's errors become them.
void DefineErrors(py::module_& m)
{
    static py::exception<orvo::HostError> error(m, "Error");
    error.doc() = "A file could not be limited; the message is orvolimit's: '<file>: <reason>'.";
    static py::exception<orvo::UnreachableTarget> unreachable(m, "UnreachableTargetError", error.ptr());
    unreachable.doc() = "A target_loudness out of reach within max_true_peak; nothing was written. .closest_lufs "
                        "is the loudest output found within the limit (-inf when the input has no loudness).";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const orvo::UnreachableTarget& e) {
            py::object value = py::handle(unreachable.ptr())(e.what());
            value.attr("file") = FileNameObject(e.file);
            value.attr("reason") = e.reason;
            value.attr("closest_lufs") = e.closestLufs;
            PyErr_SetObject(unreachable.ptr(), value.ptr());
        } catch (const orvo::HostError& e) {
            // The message as orvolimit prints it, and its two parts for reports.
            py::object value = py::handle(error.ptr())(e.what());
            value.attr("file") = FileNameObject(e.file);
            value.attr("reason") = e.reason;
            PyErr_SetObject(error.ptr(), value.ptr());
        }
    });
}

void DefineLimiter(py::module_& m)
{
    py::class_<Limiter>(m, "Limiter", R"(Limiter(sample_rate, *, sample_format="float32", keep_latency=False)

One stereo limiter instance: a stream of blocks goes in, the limited stream comes out 131 frames later
(``latency``), bit for bit what the C library gives on every machine.

sample_format chooses the library's sample path and the dtype that process() takes and returns:
  "float32"  numpy.float32, full scale 1.0
  "int16"    numpy.int16
  "int24"    numpy.int32 holding 24-bit values (-8388608..8388607), packed for the library's 24-bit path

A "float32" Limiter also takes float64 blocks (numpy's default, what soundfile.read returns) as the float32
samples they hold, rounded to nearest as numpy's astype(numpy.float32) does, and returns float32: the library
computes in float32. Other dtypes are refused.

keep_latency=True keeps the latency on bypass, as the LV2 plugin and the AudioWorklet do: bypassed output is
the input delayed by ``latency`` frames (bit for bit once a fade is over) and the limiter runs on while
bypassed, so switching back on replays nothing older than the latency; with fade_time_ms 0 the switch is
clean, from the next call. It needs sample_format="float32". By default the library's own bypass is used:
undelayed, the limiter standing still.

Calls on one instance may come from several threads;
they are serialised. Separate instances run in parallel: process() releases the GIL for blocks of 4096 frames
and more.)")
        .def(py::init<py::object, const std::string&, bool>(), "sample_rate"_a, py::kw_only(),
             "sample_format"_a = "float32", "keep_latency"_a = false)
        .def("process", &Limiter::ProcessBlock, "block"_a, py::kw_only(), "out"_a = py::none(),
             R"(process(block, *, out=None) -> numpy.ndarray

Limits the next block of the stream and returns the limited block: a new array of the block's shape, dtype
(float32 for a float64 block) and memory order, or out (filled) when given. out may be the block itself (in
place); it has the dtype of sample_format.

block is (frames, 2) or (2, frames) stereo, or (frames,) mono (limited as dual mono, returned mono), of the
dtype of sample_format (or float64 for "float32"), in any memory layout: C- or Fortran-ordered, sliced with
steps, reversed. Every layout gives the same bits as the same samples in a contiguous float32 array. A (2, 2)
block takes the orientation whose frames are contiguous where only one is, else that of the last block that
had a clear one ((frames, 2) before any). Any number of frames, 0
included; how a stream is cut into blocks never changes its output. A block longer than CALL_FRAMES (64512)
frames is passed to the library in calls of that length.

Raises TypeError for a wrong dtype or a non-array, ValueError for a wrong shape, a read-only or partly
overlapping out, or (int24) a sample outside the 24-bit range.)")
        .def_property_readonly(
            "latency", [](const Limiter&) { return ORVO_LATENCY_FRAMES; },
            "Frames by which the limited output lags the input (131). Bypassed audio is not delayed, unless "
            "keep_latency.")
        .def_property_readonly("keep_latency", &Limiter::KeepLatency,
                               "Whether bypassed audio is delayed by the latency too (the constructor's option).")
        .def_property("bypass", &Limiter::Bypass, &Limiter::SetBypass,
                      R"(Whether the limiter is bypassed. Setting it switches at once, from the next process()
call; during a fade_bypass() it reads the old state until the bottom of the fade.)")
        .def("fade_bypass", &Limiter::FadeBypass, "on"_a,
             R"(fade_bypass(on) -> None

Switches bypass on or off through a fade-out and fade-in over fade_time_ms; the switch happens at the
bottom of the fade and takes effect with the call after it.)")
        .def_property("fade_time_ms", &Limiter::FadeTimeMs, &Limiter::SetFadeTimeMs,
                      "Duration of the fade_bypass() crossfade in whole milliseconds (200 at first); 0 switches "
                      "within two frames.")
        .def("reset", &Limiter::Reset, R"(reset() -> None

Clears the limiter's memory (delay line and gain), as in a fresh instance; the bypass state and the fade
time are kept.)")
        .def_property_readonly("sample_rate", &Limiter::SampleRate, "The sample rate in Hz.")
        .def_property_readonly("sample_format", &Limiter::SampleFormat, "'float32', 'int16' or 'int24'.")
        .def("__repr__", [](Limiter& self) {
            return "Limiter(" + std::to_string(self.SampleRate()) + ", sample_format='" + self.SampleFormat() + "')";
        });
}

void DefineFileFunctions(py::module_& m)
{
    m.def("limit_file", &LimitFileBinding, "input"_a, "output"_a, py::kw_only(), "path"_a = "auto", "raw"_a = false,
          "bypass"_a = false, "force"_a = false, "container"_a = py::none(), "sample_format"_a = "keep",
          "quality"_a = 0.9, "meter"_a = true, "trace"_a = py::none(), "target_loudness"_a = py::none(),
          "max_true_peak"_a = -1.0,
          "limit_file(input, output, **options) -> dict\n\nNative limit_file; see orvolimiter.limit_file.");
    m.def("plan_batch", &PlanBatchBinding, "inputs"_a, "output_dir"_a,
          "plan_batch(inputs, output_dir) -> [(input, output), ...]\n\n"
          "orvolimit's plan for `-o output_dir -r inputs...`: a file goes to output_dir/its name, the audio files "
          "under a folder keep their path below it. Raises ValueError, with orvolimit's message, for two inputs "
          "with one output, an output that is an input, or a missing input; OSError for a folder that cannot be "
          "read or a symbolic link loop. What a folder holds that is passed over is said as a UserWarning each.");
}

} // namespace

PYBIND11_MODULE(_orvolimiter, m)
{
    m.doc() = "Native part of orvolimiter; import orvolimiter instead.";
    // Each docstring opens with the call as a user writes it; pybind11's own lines would repeat it in C++ types.
    py::options options;
    options.disable_function_signatures();
    m.attr("LATENCY_FRAMES") = ORVO_LATENCY_FRAMES;
    m.attr("CALL_FRAMES") = CALL_FRAMES;
    m.attr("VERSION") = py::make_tuple(ORVO_VERSION_MAJOR, ORVO_VERSION_MINOR, ORVO_VERSION_PATCH);
    DefineErrors(m);
    DefineLimiter(m);
    DefineFileFunctions(m);
}
