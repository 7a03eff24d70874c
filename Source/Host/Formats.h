// Choosing the library's sample path and the output's libsndfile format.
#ifndef ORVO_HOST_FORMATS_H
#define ORVO_HOST_FORMATS_H

#include "HostCore.h"

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace orvo {

// 16-bit PCM runs the 16-bit path, 24-bit PCM the packed 24-bit path, everything else the float path.
SamplePath AutoSamplePath(int inputFormat);

// The output's format: container from the option, else OUTPUT's extension, else the input's; sample format from
// the option, else the input's if the container holds it, else the nearest one to the path that ran. Returns 0
// and sets *problem when no such format can be written.
int ChooseOutputFormat(const SF_INFO& input, const std::string& outputPath, int container, int sampleFormat,
                       SamplePath path, std::string* problem);

// Whether a WAV output of this many frames (-1: unknown) might pass WAV's 4 GB limit.
bool MayOutgrowWav(int format, int channels, std::int64_t frames);

} // namespace orvo

#endif
