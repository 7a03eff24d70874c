// Choosing the library's sample path and the output's libsndfile format.
#ifndef ORVO_HOST_FORMATS_H
#define ORVO_HOST_FORMATS_H

#include "HostCore.h"

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvo {

// 16-bit PCM runs the 16-bit path, 24-bit PCM the packed 24-bit path, everything else the float path.
SamplePath AutoSamplePath(int inputFormat);

struct OutputChoice {
    int format = 0; // 0: none can be written, see problem
    std::string problem;
    std::vector<std::string> warnings;
};

// The output's format: container from the option, else OUTPUT's extension, else the input's (a warning when the
// option and the extension disagree); sample format from the option, else the input's if the container holds
// it (lossy encodings only in their own container), else the nearest one to the path that ran.
OutputChoice ChooseOutputFormat(const SF_INFO& input, const std::string& outputPath, int container, int sampleFormat,
                                SamplePath path);

// Encodings a quality setting applies to (MP3, Vorbis, Opus).
bool IsLossy(int format);
// Whether libsndfile hands over and takes this format's samples as integers without scaling questions (PCM and
// the integer codecs), as opposed to float, double and the lossy codecs.
bool HoldsIntegers(int format);
// Bytes of one sample in this encoding (PCM, float, double, A-law and mu-law); 0 for compressed and other codecs.
int SampleBytes(int format);
// Containers whose header gives the audio's size in 32-bit fields: WAV, AIFF and AU.
bool HasSizeFields32(int format);
// The most frames a container with 32-bit size fields holds in this format; INT64_MAX for the others.
std::int64_t ContainerCapacity(int format, int channels);

// Whether a WAV output of this many frames (-1: unknown) might pass WAV's 4 GB limit.
bool MayOutgrowWav(int format, int channels, std::int64_t frames);

} // namespace orvo

#endif
