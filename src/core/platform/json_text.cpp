/*
 * Turns UTF-8 text into a quoted JSON string of printable ASCII, decoding one code point at a time
 * and escaping whatever cannot stand as itself.
 */
#include "core/platform/json_text.h"

#include "core/platform/utf8.h"

namespace corvane {

namespace {

// Writes exactly four digits; bits above the low 16 are dropped, so larger code points must be
// split first.
void put_u16(std::string& out, unsigned v) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(v >> 12) & 0xF];
    out += hex[(v >> 8) & 0xF];
    out += hex[(v >> 4) & 0xF];
    out += hex[v & 0xF];
}

// Checks nothing: the caller passes a nonzero length that fits the text. Bytes C3 A9 give (3 << 6)
// | 0x29 = 0xE9.
unsigned decode_utf8(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
        return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
        return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

} // namespace

std::string json_ascii_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence_length(text, i);
        unsigned cp;
        // Length 0 replaces this single byte with U+FFFD, so the loop still advances.
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        } else {
            cp = decode_utf8(text, i, len);
        }
        // Must precede the switch, whose cases continue straight to the next character.
        i += len;
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            const unsigned v = cp - 0x10000;
            put_u16(out, 0xD800 + (v >> 10));
            put_u16(out, 0xDC00 + (v & 0x3FF));
        } else {
            put_u16(out, cp);
        }
    }
    out += '"';
    return out;
}

} // namespace corvane
