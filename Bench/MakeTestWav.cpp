// make-test-wav SECONDS OUTPUT: writes a loud stereo 48 kHz 24-bit WAV (a low tone under dense noise, often above
// the limiter's threshold) for timing the command-line host on files of any length.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-test-wav SECONDS OUTPUT\n");
        return 1;
    }
    const long seconds = std::strtol(argv[1], nullptr, 10);
    if (seconds <= 0) {
        std::fprintf(stderr, "make-test-wav: error: SECONDS must be a positive whole number\n");
        return 1;
    }
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* out = sf_open(argv[2], SFM_WRITE, &info);
    if (out == nullptr) {
        std::fprintf(stderr, "make-test-wav: error: %s: %s\n", argv[2], sf_strerror(nullptr));
        return 2;
    }
    constexpr sf_count_t CHUNK_FRAMES = 4800;
    std::vector<int> buffer(2 * CHUNK_FRAMES);
    std::uint32_t state = 0x2545F491u;
    sf_count_t frame = 0;
    for (long chunk = 0; chunk < seconds * 10; ++chunk) {
        for (sf_count_t i = 0; i < CHUNK_FRAMES; ++i, ++frame) {
            const double tone = 0.6 * std::sin(static_cast<double>(frame) * 0.0131);
            for (int c = 0; c < 2; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const double noise = static_cast<double>(state >> 8) * 0x1p-23 - 1.0;
                double x = tone + 0.45 * noise;
                x = x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x);
                // MSB-aligned, as libsndfile's int interface expects for 24-bit files.
                buffer[static_cast<std::size_t>(2 * i + c)] = static_cast<int>(std::lround(x * 8388607.0)) * 256;
            }
        }
        if (sf_writef_int(out, buffer.data(), CHUNK_FRAMES) != CHUNK_FRAMES) {
            std::fprintf(stderr, "make-test-wav: error: %s: %s\n", argv[2], sf_strerror(out));
            sf_close(out);
            return 2;
        }
    }
    if (sf_close(out) != 0) {
        std::fprintf(stderr, "make-test-wav: error: %s: cannot close\n", argv[2]);
        return 2;
    }
    return 0;
}
