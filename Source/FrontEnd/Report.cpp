/*
 * Turns single report values into JSON text. Strings are walked byte by byte, with a UTF-8 check
 * deciding whether bytes are copied or escaped; doubles share one formatting helper that differs
 * only in precision. Joined lists come back unquoted, so the caller still passes them through the
 * string writer. No state is kept between calls.
 */
#include "OrvoFrontEnd.h"

#include <cmath>
#include <cstdio>

namespace orvo::frontend {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t n = 0;
    std::uint32_t code = 0;
    // C0 and C1 could only begin overlong two-byte forms, so excluding them here spares n == 2 a
    // check below.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before the loop could read past it.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

std::string Formatted(const char* format, double value)
{
    if (!std::isfinite(value)) return "null";
    // The longest %.17g result, such as -1.7976931348623157e+308, takes 24 characters plus the
    // terminator.
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

} // namespace

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = Utf8Length(text, i)) {
            out.append(text, i, n);
            i += n;
            continue;
        } else {
            std::snprintf(escape, sizeof(escape), "\\u%04x", 0xDC00 + c);
            out += escape;
        }
        ++i;
    }
    return out + "\"";
}

std::string JsonNumber(double value)
{
    return Formatted("%.6g", value);
}

std::string JsonExactNumber(double value)
{
    return Formatted("%.17g", value);
}

std::string JoinTexts(const std::vector<std::string>& items, std::string_view separator)
{
    std::string out;
    for (const auto& item : items) {
        // Compares addresses, not contents, so an item equal to the first still gets its
        // separator.
        if (&item != &items.front()) out += separator;
        out += item;
    }
    return out;
}

} // namespace orvo::frontend
