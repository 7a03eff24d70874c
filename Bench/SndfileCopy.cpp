// sndfile-copy IN OUT: reads IN and writes its samples unchanged to OUT in the same format, through libsndfile's
// int interface. It is what the command-line host costs without the limiter: the baseline it is timed against.
#include <sndfile.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sndfile-copy INPUT OUTPUT\n");
        return 1;
    }
    SF_INFO info{};
    SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
    if (in == nullptr) {
        std::fprintf(stderr, "sndfile-copy: error: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 2;
    }
    SF_INFO outInfo = info;
    SNDFILE* out = sf_open(argv[2], SFM_WRITE, &outInfo);
    if (out == nullptr) {
        std::fprintf(stderr, "sndfile-copy: error: %s: %s\n", argv[2], sf_strerror(nullptr));
        sf_close(in);
        return 2;
    }

    constexpr sf_count_t CHUNK_FRAMES = 1024;
    std::vector<int> buffer(static_cast<std::size_t>(CHUNK_FRAMES * info.channels));
    int status = 0;
    for (;;) {
        const sf_count_t got = sf_readf_int(in, buffer.data(), CHUNK_FRAMES);
        if (got <= 0) break;
        if (sf_writef_int(out, buffer.data(), got) != got) {
            std::fprintf(stderr, "sndfile-copy: error: %s: %s\n", argv[2], sf_strerror(out));
            status = 2;
            break;
        }
    }
    if (sf_error(in) != SF_ERR_NO_ERROR) {
        std::fprintf(stderr, "sndfile-copy: error: %s: %s\n", argv[1], sf_strerror(in));
        status = 2;
    }
    sf_close(in);
    if (sf_close(out) != 0) {
        std::fprintf(stderr, "sndfile-copy: error: %s: cannot close\n", argv[2]);
        status = 2;
    }
    return status;
}
