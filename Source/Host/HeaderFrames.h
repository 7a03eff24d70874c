// The number of frames an input's header announces, read from the header itself. libsndfile quietly shortens
// a file whose audio ends early to what is there; comparing what it delivers with this count tells a
// truncated file from a complete one.
#ifndef ORVO_HOST_HEADER_FRAMES_H
#define ORVO_HOST_HEADER_FRAMES_H

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace orvo {

// For a regular file (fd >= 0: read through it, else open path): the frames its header announces, or -1 when
// the container records no count or a streaming writer left a placeholder. Throws HostError when the read fails.
std::int64_t HeaderFrames(const std::string& path, int fd, const SF_INFO& info);

// For a pipe, where libsndfile passes on the header's count for the containers that keep one: that count, or -1.
std::int64_t PipeHeaderFrames(const SF_INFO& info);

} // namespace orvo

#endif
