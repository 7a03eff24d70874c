// The metadata libsndfile can carry from an input to an output: string tags, the broadcast extension (bext), the
// cart chunk, cue points and markers, loop and instrument data. Other chunks are not carried: libsndfile's
// chunk iterator does not name them reliably.
#ifndef ORVO_HOST_METADATA_H
#define ORVO_HOST_METADATA_H

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

struct Metadata {
    std::vector<std::pair<int, std::string>> strings; // SF_STR_* and its text
    std::vector<char> broadcast;                      // an SF_BROADCAST_INFO_VAR as libsndfile returned it
    std::vector<char> cart;                           // an SF_CART_INFO_VAR
    std::vector<SF_CUE_POINT> cues;
    bool hasInstrument = false;
    SF_INSTRUMENT instrument{};
    std::vector<std::string> unread; // what the file holds that libsndfile did not read, named for the summary
};

// Everything of the above that input holds. With the input's path (a regular file), a RIFF WAV's chunks are also
// read, to name what libsndfile skipped (a long bext coding history, a long INFO string and the tags after it,
// thousands of cue points) instead of losing it without a word.
Metadata ReadMetadata(SNDFILE* input, const std::string& path = "");

// Writes metadata to output (opened for writing with the libsndfile format `format`, nothing written yet), with every
// sample position (cue points, loop points, bext's time reference stays a time of day and is kept as it is) moved later
// by shiftFrames. Returns a short description of each item the output's container could not take ("bext", "cue points",
// ...), in the order they were tried.
std::vector<std::string> WriteMetadata(SNDFILE* output, int format, const Metadata& metadata, std::int64_t shiftFrames);

} // namespace orvo

#endif
