// The drawing half of --plot, built as a module of its own (orvolimit-plot.so) that orvolimit loads only when a
// picture is asked for: cairo, fontconfig and the libraries under them (about twenty) would otherwise be loaded
// and relocated at the start of every run.
#include "Plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace orvo {

namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks over `span`.
double NiceStep(double span, int count)
{
    const double raw = span / std::max(1, count);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) return m * power;
    return 10.0 * power;
}

std::string TimeLabel(double seconds, double step)
{
    char text[32];
    if (seconds >= 60.0 && step >= 1.0)
        std::snprintf(text, sizeof(text), "%d:%02d", static_cast<int>(seconds) / 60, static_cast<int>(seconds) % 60);
    else if (step >= 1.0)
        std::snprintf(text, sizeof(text), "%.0f s", seconds);
    else
        std::snprintf(text, sizeof(text), "%.*f s", step >= 0.1 ? 1 : 2, seconds);
    return text;
}

struct Rect {
    double x, y, w, h;
};

void Text(cairo_t* cr, double x, double y, const std::string& text, double size, double alignX = 0.0,
          double alignY = 0.0)
{
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, x - alignX * extents.width - extents.x_bearing, y - alignY * extents.height - extents.y_bearing);
    cairo_show_text(cr, text.c_str());
}

class Drawing {
  public:
    Drawing(cairo_t* cr, const std::vector<EnvelopeColumn>& envelope, const PlotRequest& request)
        : cr_(cr), envelope_(envelope), request_(request)
    {
        if (!envelope.empty()) {
            const EnvelopeColumn& last = envelope.back();
            frames_ = last.firstFrame + last.frames;
        }
        duration_ = std::max(1e-3, static_cast<double>(frames_) / request.sampleRate);
        // Every panel reaches above the loudest peak, input or output, with 1.25 (+1.9 dB) at the least.
        double loudest = 0.0;
        for (const auto& column : envelope)
            for (const float peak :
                 {column.inputPeak[0], column.inputPeak[1], column.outputPeak[0], column.outputPeak[1]})
                if (peak > loudest && std::isfinite(peak)) loudest = peak;
        range_ = std::max(1.25, std::min(loudest, 1000.0) * 1.08);
    }

    void Draw()
    {
        const double w = request_.width, h = request_.height;
        const double scale = h / 900.0;
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_paint(cr_);
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        font_ = 15.0 * scale;

        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        Text(cr_, 20 * scale, 16 * scale, request_.title, 20 * scale);
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

        const double left = 110 * scale, right = w - 30 * scale;
        const double top = 50 * scale;
        const double captionHeight = (static_cast<double>(request_.caption.size()) * 1.5 + 1.0) * font_;
        const double bottom = h - 45 * scale - captionHeight;
        const int channels = request_.channels == 1 ? 1 : 2;
        const double gap = 22 * scale;
        const double grHeight = (bottom - top) * 0.3;
        const double waveHeight = (bottom - top - grHeight - gap * channels) / channels;
        double y = top;
        for (int c = 0; c < channels; ++c) {
            DrawWave({left, y, right - left, waveHeight}, c, channels == 1 ? "level" : (c == 0 ? "left" : "right"));
            y += waveHeight + gap;
        }
        DrawGainReduction({left, y, right - left, grHeight});
        DrawTimeAxis({left, y, right - left, grHeight});
        DrawLegend(right, top - 8 * scale);

        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        double cy = h - 15 * scale - captionHeight + font_;
        for (const auto& line : request_.caption) {
            Text(cr_, 20 * scale, cy, line, font_);
            cy += 1.5 * font_;
        }
    }

  private:
    // The columns that fall on pixel column px of a panel of width w, merged.
    bool ColumnAt(double px, double w, EnvelopeColumn* out) const
    {
        if (frames_ == 0) return false;
        const auto from = static_cast<std::int64_t>(std::floor(px / w * static_cast<double>(frames_)));
        const auto to = static_cast<std::int64_t>(std::floor((px + 1) / w * static_cast<double>(frames_)));
        auto it = std::upper_bound(envelope_.begin(), envelope_.end(), from,
                                   [](std::int64_t f, const EnvelopeColumn& c) { return f < c.firstFrame; });
        if (it != envelope_.begin()) --it;
        bool any = false;
        for (; it != envelope_.end() && it->firstFrame <= std::max(from, to - 1); ++it) {
            if (!any) {
                *out = *it;
                any = true;
            } else {
                MergeColumn(*out, *it);
            }
        }
        return any;
    }

    void Frame(const Rect& r)
    {
        cairo_set_source_rgb(cr_, 0.3, 0.3, 0.3);
        cairo_set_line_width(cr_, 1.0);
        cairo_rectangle(cr_, r.x + 0.5, r.y + 0.5, r.w, r.h);
        cairo_stroke(cr_);
    }

    void HLine(const Rect& r, double y, double red, double green, double blue, bool dashed)
    {
        cairo_set_source_rgb(cr_, red, green, blue);
        cairo_set_line_width(cr_, 1.0);
        const double dash[] = {6.0, 4.0};
        cairo_set_dash(cr_, dash, dashed ? 2 : 0, 0);
        cairo_move_to(cr_, r.x, std::round(y) + 0.5);
        cairo_line_to(cr_, r.x + r.w, std::round(y) + 0.5);
        cairo_stroke(cr_);
        cairo_set_dash(cr_, dash, 0, 0);
    }

    // A label on a white ground, so that the envelopes behind it do not hide its minus sign.
    void Label(double x, double y, const std::string& text, double size, double alignX, double alignY, double red,
               double green, double blue)
    {
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t extents;
        cairo_text_extents(cr_, text.c_str(), &extents);
        const double pad = 0.25 * size;
        cairo_set_source_rgba(cr_, 1, 1, 1, 0.85);
        cairo_rectangle(cr_, x - alignX * extents.width - pad, y - alignY * extents.height - pad,
                        extents.width + 2 * pad, extents.height + 2 * pad);
        cairo_fill(cr_);
        cairo_set_source_rgb(cr_, red, green, blue);
        Text(cr_, x, y, text, size, alignX, alignY);
    }

    // Linear amplitude, with room above full scale for the overs of a float input or output.
    double WaveY(const Rect& r, double v) const
    {
        const double mid = r.y + r.h / 2;
        return mid - v / range_ * (r.h / 2);
    }

    void DrawWave(const Rect& r, int channel, const std::string& name)
    {
        auto yOf = [&](double v) { return WaveY(r, v); };
        cairo_save(cr_);
        cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
        cairo_clip(cr_);
        const int columns = static_cast<int>(r.w);
        // The output filled, light; the input on top, translucent and outlined, so that it shows where it is
        // louder and where quieter than the output; last, what of the output lies beyond full scale, in red.
        auto fill = [&](auto peakOf, double from, double red, double green, double blue, double alpha) {
            cairo_set_source_rgba(cr_, red, green, blue, alpha);
            for (int px = 0; px < columns; ++px) {
                EnvelopeColumn column;
                if (!ColumnAt(px, r.w, &column)) continue;
                const double peak = peakOf(column);
                if (!(peak > from)) continue;
                for (const double sign : {1.0, -1.0}) {
                    const double y0 = yOf(sign * peak), y1 = yOf(sign * from);
                    cairo_rectangle(cr_, r.x + px, std::min(y0, y1), 1.0, std::max(1.0, std::fabs(y1 - y0)));
                }
            }
            cairo_fill(cr_);
        };
        auto output = [channel](const EnvelopeColumn& c) { return static_cast<double>(c.outputPeak[channel]); };
        auto input = [channel](const EnvelopeColumn& c) { return static_cast<double>(c.inputPeak[channel]); };
        fill(output, 0.0, OUTPUT[0], OUTPUT[1], OUTPUT[2], 1.0);
        fill(input, 0.0, INPUT[0], INPUT[1], INPUT[2], 0.40);
        cairo_set_source_rgb(cr_, 0.80, 0.40, 0.05);
        cairo_set_line_width(cr_, 1.0);
        for (const double sign : {1.0, -1.0}) {
            bool drawing = false;
            for (int px = 0; px < columns; ++px) {
                EnvelopeColumn column;
                if (!ColumnAt(px, r.w, &column)) continue;
                const double y = yOf(sign * column.inputPeak[channel]);
                if (drawing) {
                    cairo_line_to(cr_, r.x + px + 0.5, y);
                } else {
                    cairo_move_to(cr_, r.x + px + 0.5, y);
                    drawing = true;
                }
            }
            cairo_stroke(cr_);
        }
        fill(output, 1.0, OVER[0], OVER[1], OVER[2], 1.0);
        cairo_restore(cr_);
        DrawWaveScale(r, name);
    }

    // A wave panel's level lines (full scale, the ceiling, the clamp), their labels and the panel's name.
    void DrawWaveScale(const Rect& r, const std::string& name)
    {
        const double range = range_;
        const double mid = r.y + r.h / 2;
        auto yOf = [&](double v) { return WaveY(r, v); };
        HLine(r, yOf(1.0), 0.1, 0.1, 0.1, false);
        HLine(r, yOf(-1.0), 0.1, 0.1, 0.1, false);
        for (const double sign : {1.0, -1.0}) {
            HLine(r, yOf(sign * request_.ceiling), CEILING[0], CEILING[1], CEILING[2], true);
            if (request_.clamp > 0.0) HLine(r, yOf(sign * request_.clamp), CLAMP[0], CLAMP[1], CLAMP[2], true);
        }
        HLine(r, mid, 0.75, 0.75, 0.75, false);
        Frame(r);
        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        const double labelX = r.x - 8;
        Text(cr_, labelX, yOf(1.0), "0 dBFS", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, yOf(0.5), "-6", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, mid, "-inf", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, yOf(-0.5), "-6", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, yOf(-1.0), "0 dBFS", font_ * 0.9, 1.0, 0.5);
        for (double db = 3.0; std::pow(10.0, db / 20.0) < range * 0.97; db += 3.0) {
            char label[16];
            std::snprintf(label, sizeof(label), "+%g", db);
            Text(cr_, labelX, yOf(std::pow(10.0, db / 20.0)), label, font_ * 0.9, 1.0, 0.5);
            Text(cr_, labelX, yOf(-std::pow(10.0, db / 20.0)), label, font_ * 0.9, 1.0, 0.5);
        }
        // The ceiling's label below its line, the clamp's above its own: the two lie 0.76 dB apart.
        char text[64];
        std::snprintf(text, sizeof(text), "ceiling %.3f dBFS", 20.0 * std::log10(request_.ceiling));
        const double size = font_ * 0.85;
        Label(r.x + r.w - 8, yOf(request_.ceiling) + 4, text, size, 1.0, 0.0, CEILING[0], CEILING[1], CEILING[2]);
        if (request_.clamp > 0.0) {
            std::snprintf(text, sizeof(text), "%s %.2f dBFS", request_.clampName.c_str(),
                          20.0 * std::log10(request_.clamp));
            Label(r.x + r.w - 8, yOf(request_.clamp) - 4, text, size, 1.0, 1.0, CLAMP[0], CLAMP[1], CLAMP[2]);
        }
        Label(r.x + 6, r.y + 6, name, font_, 0.0, 0.0, 0.1, 0.1, 0.1);
    }

    void DrawGainReduction(const Rect& r)
    {
        double deepest = 0.0;
        for (const auto& c : envelope_)
            if (c.gainReductionDb > deepest) deepest = c.gainReductionDb;
        const double step = NiceStep(std::max(3.0, deepest), 4);
        const double range = std::max(3.0, std::ceil(deepest / step) * step);
        auto yOf = [&](double db) { return r.y + db / range * r.h; };
        cairo_set_source_rgb(cr_, REDUCTION[0], REDUCTION[1], REDUCTION[2]);
        const int columns = static_cast<int>(r.w);
        for (int px = 0; px < columns; ++px) {
            EnvelopeColumn column;
            if (!ColumnAt(px, r.w, &column) || !(column.gainReductionDb > 0.0f)) continue;
            cairo_rectangle(cr_, r.x + px, r.y, 1.0, std::max(1.0, yOf(column.gainReductionDb) - r.y));
        }
        cairo_fill(cr_);
        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        for (double db = 0.0; db <= range + 1e-9; db += step) {
            char label[32];
            std::snprintf(label, sizeof(label), db == 0.0 ? "0 dB" : "-%g", db);
            Text(cr_, r.x - 8, yOf(db), label, font_ * 0.9, 1.0, 0.5);
            if (db > 0.0) HLine(r, yOf(db), 0.85, 0.85, 0.85, true);
        }
        Frame(r);
        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        Text(cr_, r.x + 6, r.y + r.h - 6, "gain reduction", font_, 0.0, 1.0);
    }

    void DrawTimeAxis(const Rect& r)
    {
        const double step = NiceStep(duration_, 10);
        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        cairo_set_line_width(cr_, 1.0);
        for (double t = 0.0; t <= duration_ + 1e-9; t += step) {
            const double x = std::round(r.x + t / duration_ * r.w) + 0.5;
            cairo_move_to(cr_, x, r.y + r.h);
            cairo_line_to(cr_, x, r.y + r.h + 5);
            cairo_stroke(cr_);
            Text(cr_, x, r.y + r.h + 8, TimeLabel(t, step), font_ * 0.9, 0.5, 0.0);
        }
        Text(cr_, r.x + r.w, r.y + r.h + 8 + 1.4 * font_, "time", font_ * 0.9, 1.0, 0.0);
    }

    void DrawLegend(double right, double baseline)
    {
        struct Item {
            const char* name;
            const double* colour;
        };
        std::vector<Item> items = {{"input", INPUT},
                                   {"output", OUTPUT},
                                   {"output over 0 dBFS", OVER},
                                   {"gain reduction", REDUCTION},
                                   {"ceiling", CEILING}};
        if (request_.clamp > 0.0) items.push_back({request_.clampName.c_str(), CLAMP});
        double x = right;
        for (auto item = items.rbegin(); item != items.rend(); ++item) {
            cairo_set_font_size(cr_, font_);
            cairo_text_extents_t extents;
            cairo_text_extents(cr_, item->name, &extents);
            x -= extents.x_advance;
            cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
            Text(cr_, x, baseline, item->name, font_, 0.0, 1.0);
            x -= font_ * 1.2;
            cairo_set_source_rgb(cr_, item->colour[0], item->colour[1], item->colour[2]);
            cairo_rectangle(cr_, x, baseline - font_ * 0.9, font_ * 0.9, font_ * 0.9);
            cairo_fill(cr_);
            x -= font_ * 1.5;
        }
    }

    static constexpr double INPUT[3] = {0.93, 0.55, 0.20};
    static constexpr double OUTPUT[3] = {0.40, 0.60, 0.90};
    static constexpr double OVER[3] = {0.85, 0.10, 0.10};
    static constexpr double REDUCTION[3] = {0.55, 0.15, 0.55};
    static constexpr double CEILING[3] = {0.10, 0.45, 0.15};
    static constexpr double CLAMP[3] = {0.20, 0.20, 0.20};

    cairo_t* cr_;
    const std::vector<EnvelopeColumn>& envelope_;
    const PlotRequest& request_;
    std::int64_t frames_ = 0;
    double duration_ = 1.0;
    double range_ = 1.25; // the wave panels' amplitude at their top and bottom edges
    double font_ = 15.0;
};

const char* Failure(cairo_status_t status)
{
    return status == CAIRO_STATUS_SUCCESS ? nullptr : cairo_status_to_string(status);
}

// cairo's stream writer: the whole of data into the descriptor, or a write error for cairo to report.
cairo_status_t WriteAll(void* closure, const unsigned char* data, unsigned int length)
{
    const int fd = *static_cast<const int*>(closure);
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

const char* Draw(int fd, int svg, const std::vector<EnvelopeColumn>& envelope, const PlotRequest& request)
{
    int out = fd;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        svg != 0 ? cairo_svg_surface_create_for_stream(WriteAll, &out, request.width, request.height)
                 : cairo_image_surface_create(CAIRO_FORMAT_RGB24, request.width, request.height));
    if (const char* failure = Failure(cairo_surface_status(surface.get()))) return failure;
    {
        std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        Drawing(cr.get(), envelope, request).Draw();
        if (const char* failure = Failure(cairo_status(cr.get()))) return failure;
    }
    if (svg != 0) {
        cairo_surface_finish(surface.get());
        return Failure(cairo_surface_status(surface.get()));
    }
    return Failure(cairo_surface_write_to_png_stream(surface.get(), WriteAll, &out));
}

} // namespace

} // namespace orvo

extern "C" {

ORVO_PLOT_EXPORT const char* ORVO_PLOT_DRAW(int fd, int svg, const std::vector<orvo::EnvelopeColumn>* envelope,
                                            const orvo::PlotRequest* request)
{
    using namespace orvo;
    // Nothing may be thrown across this C boundary: orvolimit carries a C++ runtime of its own.
    try {
        return Draw(fd, svg, *envelope, *request);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (...) {
        return "drawing failed";
    }
}

ORVO_PLOT_EXPORT void ORVO_PLOT_RELEASE()
{
    cairo_debug_reset_static_data();
    FcFini();
}
}
