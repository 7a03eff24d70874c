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

    void DrawWave(const Rect& r, int channel, const std::string& name)
    {
        // Linear amplitude, with room above full scale for a float input's overs.
        const double range = 1.25;
        const double mid = r.y + r.h / 2;
        auto yOf = [&](double v) { return mid - v / range * (r.h / 2); };
        cairo_save(cr_);
        cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
        cairo_clip(cr_);
        const int columns = static_cast<int>(r.w);
        // The output filled, the input as its outline on top: the limited output is mostly louder than the
        // input (the input gain), so a filled input would hide behind it.
        cairo_set_source_rgb(cr_, 0.16, 0.38, 0.70);
        for (int px = 0; px < columns; ++px) {
            EnvelopeColumn column;
            if (!ColumnAt(px, r.w, &column)) continue;
            const double peak = column.outputPeak[channel];
            if (!(peak > 0.0)) continue;
            const double y0 = yOf(peak), y1 = yOf(-peak);
            cairo_rectangle(cr_, r.x + px, y0, 1.0, std::max(1.0, y1 - y0));
        }
        cairo_fill(cr_);
        cairo_set_source_rgb(cr_, 0.93, 0.55, 0.20);
        cairo_set_line_width(cr_, 1.2);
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
        cairo_restore(cr_);
        HLine(r, yOf(1.0), 0.1, 0.1, 0.1, false);
        HLine(r, yOf(-1.0), 0.1, 0.1, 0.1, false);
        HLine(r, yOf(request_.ceiling), 0.85, 0.1, 0.1, true);
        HLine(r, yOf(-request_.ceiling), 0.85, 0.1, 0.1, true);
        HLine(r, mid, 0.75, 0.75, 0.75, false);
        Frame(r);
        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        const double labelX = r.x - 8;
        Text(cr_, labelX, yOf(1.0), "0 dBFS", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, yOf(0.5), "-6", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, mid, "-inf", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, yOf(-0.5), "-6", font_ * 0.9, 1.0, 0.5);
        Text(cr_, labelX, yOf(-1.0), "0 dBFS", font_ * 0.9, 1.0, 0.5);
        char ceiling[64];
        std::snprintf(ceiling, sizeof(ceiling), "ceiling %.2f dBFS", 20.0 * std::log10(request_.ceiling));
        cairo_set_source_rgb(cr_, 0.85, 0.1, 0.1);
        Text(cr_, r.x + r.w - 6, yOf(request_.ceiling) + 3, ceiling, font_ * 0.85, 1.0, 0.0);
        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        Text(cr_, r.x + 6, r.y + 6, name, font_, 0.0, 0.0);
    }

    void DrawGainReduction(const Rect& r)
    {
        double deepest = 0.0;
        for (const auto& c : envelope_)
            if (c.gainReductionDb > deepest) deepest = c.gainReductionDb;
        const double step = NiceStep(std::max(3.0, deepest), 4);
        const double range = std::max(3.0, std::ceil(deepest / step) * step);
        auto yOf = [&](double db) { return r.y + db / range * r.h; };
        cairo_set_source_rgb(cr_, 0.55, 0.15, 0.55);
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
            double red, green, blue;
        } items[] = {{"input", 0.93, 0.55, 0.20},
                     {"output", 0.16, 0.38, 0.70},
                     {"gain reduction", 0.55, 0.15, 0.55},
                     {"ceiling", 0.85, 0.1, 0.1}};
        double x = right;
        for (int i = 3; i >= 0; --i) {
            cairo_set_font_size(cr_, font_);
            cairo_text_extents_t extents;
            cairo_text_extents(cr_, items[i].name, &extents);
            x -= extents.x_advance;
            cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
            Text(cr_, x, baseline, items[i].name, font_, 0.0, 1.0);
            x -= font_ * 1.2;
            cairo_set_source_rgb(cr_, items[i].red, items[i].green, items[i].blue);
            cairo_rectangle(cr_, x, baseline - font_ * 0.9, font_ * 0.9, font_ * 0.9);
            cairo_fill(cr_);
            x -= font_ * 1.5;
        }
    }

    cairo_t* cr_;
    const std::vector<EnvelopeColumn>& envelope_;
    const PlotRequest& request_;
    std::int64_t frames_ = 0;
    double duration_ = 1.0;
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
