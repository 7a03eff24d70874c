// The picture of one run: input and output envelopes per channel and the gain reduction over time, drawn with
// cairo as PNG or SVG.
#ifndef ORVO_HOST_PLOT_H
#define ORVO_HOST_PLOT_H

#include "GainTrace.h"

#include <string>
#include <vector>

namespace orvo {

struct PlotRequest {
    std::string title;                // usually the input's name
    std::vector<std::string> caption; // summary lines under the panels
    int channels = 2;
    int sampleRate = 48000;
    double ceiling = 1.0; // linear: the limiter's ceiling, where its release draws a steady signal
    double clamp = 0.0;   // linear: where an integer path holds the limited signal; 0: none (float path, bypass)
    std::string clampName = "integer clamp";
    int width = 1600;
    int height = 900;
};

// Whether path names a picture format the plot can write (.png or .svg, any case).
bool IsPlotPath(const std::string& path);

// Draws the envelope into path (PNG or SVG by extension), written by the audio output's rules (SideFile; force:
// an existing file is replaced). Throws HostError.
void WritePlot(const std::string& path, bool force, const std::vector<EnvelopeColumn>& envelope,
               const PlotRequest& request);

// Frees cairo's and fontconfig's process-wide caches (so that leak checkers see none). Call once, after the last
// WritePlot of the process has returned, with no other drawing under way. Nothing to do when nothing was drawn.
void ReleaseDrawingCaches();

// The drawing module's two entry points (built from PlotDrawing.cpp, loaded by WritePlot on first use).
// Draw writes the picture into the descriptor fd (PNG, or SVG when svg is non-zero; every write checked) and returns
// cairo's reason for a failure, or null. Release frees the drawing libraries' caches.
#define ORVO_PLOT_DRAW orvo_plot_draw
#define ORVO_PLOT_RELEASE orvo_plot_release
#define ORVO_PLOT_EXPORT __attribute__((visibility("default")))
using PlotDrawFunction = const char* (*)(int fd, int svg, const std::vector<EnvelopeColumn>* envelope,
                                         const PlotRequest* request);
using PlotReleaseFunction = void (*)();

} // namespace orvo

#endif
