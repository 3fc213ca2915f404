// A site file's bytes as UTF-8 text, whatever Windows tools saved it as: UTF-8 with or without a
// byte order mark (Notepad, PowerShell 7), UTF-16 LE or BE with one (PowerShell 5.1's `>`,
// Notepad's "UTF-16"). Anything else is refused with the offset and value of the first byte that
// is not text. Portable and pure: the service's install and run both read their file through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace corvane::cli {

struct SiteText {
    std::string text;  // UTF-8, without the byte order mark
    std::string error; // empty when the bytes were text; else why not, naming the byte
};

namespace site_text_detail {

inline std::string byte_error(std::size_t offset, unsigned char byte, const char* what) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    return std::string("byte ") + hex + " at offset " + std::to_string(offset) + " " + what +
           " (site files are UTF-8, with or without a byte order mark, or UTF-16 with one)";
}

inline void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 from `start`: well-formed (no overlong forms, surrogates or values past U+10FFFF) and
// without NUL, which no text file holds (a UTF-16 file without its mark has them).
inline SiteText from_utf8(std::string_view bytes, std::size_t start) {
    SiteText r;
    for (std::size_t i = start; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0) {
            r.error = byte_error(i, b, "is NUL");
            return r;
        }
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                      : (b >= 0xF0 && b <= 0xF4)                ? 4
                                                                                                : 0;
        if (len == 0 || i + len > bytes.size()) {
            r.error = byte_error(i, b, "is not UTF-8");
            return r;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
            const bool ok = k > 1 ? (c & 0xC0) == 0x80
                                  : b == 0xE0 ? c >= 0xA0 && c <= 0xBF
                                  : b == 0xED ? c >= 0x80 && c <= 0x9F
                                  : b == 0xF0 ? c >= 0x90 && c <= 0xBF
                                  : b == 0xF4 ? c >= 0x80 && c <= 0x8F
                                              : (c & 0xC0) == 0x80;
            if (!ok) {
                // The sequence's first byte: a Latin-1 letter before ASCII is named, not the ASCII.
                r.error = byte_error(i, b, "is not UTF-8");
                return r;
            }
        }
        i += len;
    }
    r.text.assign(bytes.substr(start));
    return r;
}

inline SiteText from_utf16(std::string_view bytes, bool little_endian) {
    SiteText r;
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<std::uint32_t>(little_endian ? a | (b << 8) : (a << 8) | b);
    };
    if (bytes.size() % 2) {
        r.error = byte_error(bytes.size() - 1, static_cast<unsigned char>(bytes.back()), "ends UTF-16 text halfway");
        return r;
    }
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        const unsigned char first = static_cast<unsigned char>(bytes[i]);
        if (cp == 0) {
            r.error = byte_error(i, first, "is NUL");
            return r;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            r.error = byte_error(i, first, "starts an unpaired UTF-16 surrogate");
            return r;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const std::uint32_t low = i + 3 < bytes.size() ? unit(i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF) {
                r.error = byte_error(i, first, "starts an unpaired UTF-16 surrogate");
                return r;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        put_utf8(r.text, cp);
    }
    return r;
}

} // namespace site_text_detail

inline SiteText site_text(std::string_view bytes) {
    using namespace site_text_detail;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return from_utf8(bytes, 3);
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE")
        return from_utf16(bytes, true);
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF")
        return from_utf16(bytes, false);
    return from_utf8(bytes, 0);
}

} // namespace corvane::cli
