#include "Metadata.h"

#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace orvo {

namespace {

// libsndfile's cue record for any count: the count, then the points at the alignment a struct of them has.
using OneCue = SF_CUES_VAR(1);
constexpr std::size_t CUE_POINTS_OFFSET = offsetof(OneCue, cue_points);

// text recoded from the encoding from into UTF-8, or empty when iconv finds it is not text of that encoding.
std::optional<std::string> ToUtf8(const std::string& text, const char* from)
{
    iconv_t codec = iconv_open("UTF-8", from);
    if (codec == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in = text;
    std::string out(text.size() * 4 + 4, '\0');
    char* source = in.data();
    std::size_t sourceLeft = in.size();
    char* target = out.data();
    std::size_t targetLeft = out.size();
    const std::size_t done = iconv(codec, &source, &sourceLeft, &target, &targetLeft);
    iconv_close(codec);
    if (done == static_cast<std::size_t>(-1) || sourceLeft != 0) return std::nullopt;
    out.resize(out.size() - targetLeft);
    return out;
}

// Vorbis comments (FLAC, Ogg) are UTF-8, and libFLAC refuses anything else in a way libsndfile does not survive.
// A tag that is not UTF-8 is taken as Windows-1252, what RIFF INFO chunks commonly hold, else as Latin-1
// (which any bytes are).
std::string AsUtf8(const std::string& text)
{
    if (ToUtf8(text, "UTF-8")) return text;
    if (auto recoded = ToUtf8(text, "WINDOWS-1252")) return *recoded;
    if (auto recoded = ToUtf8(text, "ISO-8859-1")) return *recoded;
    return {};
}

std::uint32_t Le32(const unsigned char* bytes)
{
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// The INFO tags libsndfile maps to its strings.
int InfoStringType(const std::string& id)
{
    static const std::pair<const char*, int> TYPES[] = {
        {"INAM", SF_STR_TITLE},  {"ICOP", SF_STR_COPYRIGHT}, {"ISFT", SF_STR_SOFTWARE},
        {"IART", SF_STR_ARTIST}, {"ICMT", SF_STR_COMMENT},   {"ICRD", SF_STR_DATE},
        {"IPRD", SF_STR_ALBUM},  {"IGNR", SF_STR_GENRE},     {"ITRK", SF_STR_TRACKNUMBER}};
    for (const auto& [name, type] : TYPES) {
        if (id == name) return type;
    }
    return 0;
}

const char* StringName(int type)
{
    static const char* const NAMES[] = {"title", "copyright", "software", "artist", "comment",
                                        "date",  "album",     "license",  "track",  "genre"};
    const int index = type - SF_STR_FIRST;
    return index >= 0 && index < 10 ? NAMES[index] : "tag";
}

// What a RIFF WAV's own chunks hold that libsndfile left out of m (it skips a bext, an INFO string or a cue
// chunk past sizes of its own, and with a long INFO string the rest of its LIST): one description each.
std::vector<std::string> UnreadRiffMetadata(const std::string& path, const Metadata& m)
{
    std::vector<std::string> unread;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return unread;
    unsigned char head[12];
    if (std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        std::fclose(file);
        return unread;
    }
    auto readAt = [file](long at, std::size_t size) {
        std::vector<unsigned char> bytes(size);
        if (std::fseek(file, at, SEEK_SET) != 0 || std::fread(bytes.data(), 1, size, file) != size) bytes.clear();
        return bytes;
    };
    // Only what the chunks announce is read, at most 1 MB each: the file may be hostile.
    constexpr std::uint32_t MOST = 1 << 20;
    long at = 12;
    for (unsigned char chunk[8]; std::fseek(file, at, SEEK_SET) == 0 && std::fread(chunk, 1, 8, file) == 8;) {
        const std::string id(reinterpret_cast<const char*>(chunk), 4);
        const std::uint32_t size = Le32(chunk + 4);
        const long body = at + 8;
        if (id == "bext" && size >= 602) {
            std::size_t history = size - 602;
            const auto bytes = readAt(body + 602, std::min(size - 602, MOST));
            while (history > 0 && history <= bytes.size() && bytes[history - 1] == 0)
                --history;
            std::uint32_t got = 0;
            if (m.broadcast.size() >= offsetof(SF_BROADCAST_INFO, coding_history))
                std::memcpy(&got, m.broadcast.data() + offsetof(SF_BROADCAST_INFO, coding_history_size), 4);
            if (m.broadcast.empty() || got < history)
                unread.push_back("bext (a coding history of " + std::to_string(history) +
                                 " bytes, more than libsndfile reads)");
        } else if (id == "cue " && size >= 4) {
            const auto bytes = readAt(body, 4);
            const std::uint32_t count = bytes.size() == 4 ? Le32(bytes.data()) : 0;
            if (count > m.cues.size() && count <= (size - 4) / 24)
                unread.push_back(std::to_string(count) + " cue points (more than libsndfile reads)");
        } else if (id == "LIST" && size >= 4 && size <= MOST) {
            const auto list = readAt(body, size);
            if (list.size() == size && std::memcmp(list.data(), "INFO", 4) == 0) {
                for (std::size_t i = 4; i + 8 <= list.size();) {
                    const std::string tag(reinterpret_cast<const char*>(list.data() + i), 4);
                    const std::uint32_t length = Le32(list.data() + i + 4);
                    const int type = InfoStringType(tag);
                    const std::size_t text = std::min<std::size_t>(length, list.size() - i - 8);
                    const bool empty = text == 0 || list[i + 8] == 0;
                    const bool read = std::any_of(m.strings.begin(), m.strings.end(),
                                                  [type](const auto& entry) { return entry.first == type; });
                    if (type != 0 && !empty && !read)
                        unread.push_back(std::string(StringName(type)) + " tag (" + std::to_string(length) +
                                         " bytes in INFO, which libsndfile did not read)");
                    i += 8 + static_cast<std::size_t>(length) + (length & 1);
                }
            }
        }
        if (id == "data" && size == 0xFFFFFFFF) break;
        at = body + static_cast<long>(size) + static_cast<long>(size & 1);
    }
    std::fclose(file);
    return unread;
}

} // namespace

Metadata ReadMetadata(SNDFILE* input, const std::string& path)
{
    Metadata m;
    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type) {
        const char* text = sf_get_string(input, type);
        if (text != nullptr && *text != '\0') m.strings.emplace_back(type, text);
    }

    SF_BROADCAST_INFO_VAR(16384) bext{};
    if (sf_command(input, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE) {
        const std::size_t size =
            offsetof(decltype(bext), coding_history) + std::min<std::size_t>(bext.coding_history_size, 16384);
        m.broadcast.assign(reinterpret_cast<const char*>(&bext), reinterpret_cast<const char*>(&bext) + size);
    }

    SF_CART_INFO_VAR(16384) cart{};
    if (sf_command(input, SFC_GET_CART_INFO, &cart, sizeof(cart)) == SF_TRUE) {
        const std::size_t size = offsetof(decltype(cart), tag_text) + std::min<std::size_t>(cart.tag_text_size, 16384);
        m.cart.assign(reinterpret_cast<const char*>(&cart), reinterpret_cast<const char*>(&cart) + size);
    }

    std::uint32_t cueCount = 0;
    if (sf_command(input, SFC_GET_CUE_COUNT, &cueCount, sizeof(cueCount)) == SF_TRUE && cueCount > 0) {
        // The count comes from the file; a buffer of that many points, as libsndfile's variable-size record.
        const std::size_t bytes = sizeof(std::uint32_t) + sizeof(SF_CUE_POINT) * cueCount;
        std::vector<char> buffer(bytes + sizeof(SF_CUE_POINT));
        if (sf_command(input, SFC_GET_CUE, buffer.data(), static_cast<int>(buffer.size())) == SF_TRUE) {
            std::uint32_t got = 0;
            std::memcpy(&got, buffer.data(), sizeof(got));
            got = std::min(got, cueCount);
            const std::size_t offset = CUE_POINTS_OFFSET;
            m.cues.resize(got);
            std::memcpy(m.cues.data(), buffer.data() + offset, sizeof(SF_CUE_POINT) * got);
        }
    }

    if (sf_command(input, SFC_GET_INSTRUMENT, &m.instrument, sizeof(m.instrument)) == SF_TRUE) m.hasInstrument = true;

    if (!path.empty()) {
        m.unread = UnreadRiffMetadata(path, m);
        // A coding history libsndfile cut is not written cut: the whole bext is said to be dropped.
        for (const auto& item : m.unread) {
            if (item.rfind("bext", 0) == 0) m.broadcast.clear();
        }
    }

    return m;
}

std::vector<std::string> WriteMetadata(SNDFILE* output, int format, const Metadata& m, std::int64_t shiftFrames)
{
    // libsndfile accepts cue points and loop data for any file but writes them into WAV only.
    const int major = format & SF_FORMAT_TYPEMASK;
    const bool markers = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
    std::vector<std::string> dropped = m.unread;
    auto shifted = [shiftFrames](std::uint32_t position) {
        const std::int64_t moved = static_cast<std::int64_t>(position) + shiftFrames;
        return static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(moved, 0, std::numeric_limits<std::uint32_t>::max()));
    };

    std::vector<std::string> lostStrings;
    const bool utf8 = major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG;
    for (const auto& [type, original] : m.strings) {
        const std::string text = utf8 ? AsUtf8(original) : original;
        if (text.empty() || sf_set_string(output, type, text.c_str()) != SF_ERR_NO_ERROR) {
            lostStrings.push_back(StringName(type));
        }
    }
    if (!lostStrings.empty()) {
        std::string names;
        for (const auto& n : lostStrings)
            names += (names.empty() ? "" : ", ") + n;
        dropped.push_back("tags (" + names + ")");
    }

    if (!m.broadcast.empty()) {
        // libsndfile takes no record shorter than its fixed-size one.
        std::vector<char> bext = m.broadcast;
        bext.resize(std::max(bext.size(), sizeof(SF_BROADCAST_INFO)));
        if (sf_command(output, SFC_SET_BROADCAST_INFO, bext.data(), static_cast<int>(bext.size())) != SF_TRUE)
            dropped.push_back("bext");
    }
    if (!m.cart.empty()) {
        std::vector<char> cart = m.cart;
        cart.resize(std::max(cart.size(), sizeof(SF_CART_INFO)));
        if (sf_command(output, SFC_SET_CART_INFO, cart.data(), static_cast<int>(cart.size())) != SF_TRUE)
            dropped.push_back("cart");
    }
    if (!m.cues.empty()) {
        const std::size_t offset = CUE_POINTS_OFFSET;
        std::vector<char> buffer(offset + sizeof(SF_CUE_POINT) * m.cues.size());
        const auto count = static_cast<std::uint32_t>(m.cues.size());
        std::memcpy(buffer.data(), &count, sizeof(count));
        for (std::size_t i = 0; i < m.cues.size(); ++i) {
            SF_CUE_POINT point = m.cues[i];
            point.position = shifted(point.position);
            point.sample_offset = shifted(point.sample_offset);
            std::memcpy(buffer.data() + offset + i * sizeof(SF_CUE_POINT), &point, sizeof(point));
        }
        if (!markers || sf_command(output, SFC_SET_CUE, buffer.data(), static_cast<int>(buffer.size())) != SF_TRUE)
            dropped.push_back(std::to_string(m.cues.size()) + (m.cues.size() == 1 ? " cue point" : " cue points"));
    }
    if (m.hasInstrument) {
        SF_INSTRUMENT instrument = m.instrument;
        for (int i = 0; i < std::min(instrument.loop_count, 16); ++i) {
            instrument.loops[i].start = shifted(instrument.loops[i].start);
            instrument.loops[i].end = shifted(instrument.loops[i].end);
        }
        if (!markers || sf_command(output, SFC_SET_INSTRUMENT, &instrument, sizeof(instrument)) != SF_TRUE)
            dropped.push_back("loop/instrument data");
    }
    return dropped;
}

} // namespace orvo
