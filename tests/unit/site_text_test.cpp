// The site file of corvane-cli's service as Windows tools save it: every encoding they write
// reads as the same text, anything else names its first bad byte.
#include "app/cli/site_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::cli {
namespace {

std::string utf16(const std::u16string& s, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : s) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

// Two lines as PowerShell or Notepad write them: CRLF, a non-ASCII letter and a character
// outside the BMP (a surrogate pair in UTF-16).
const std::string kText = "CORVANE_ARGS=\"192.0.2.1 --settings C:\\Users\\Jos\xC3\xA9\\s.json\"\r\n"
                          "CORVANE_RDAP_URL=http://127.0.0.1:9 # \xF0\x9F\x98\x80\r\n";
const std::u16string kText16 = u"CORVANE_ARGS=\"192.0.2.1 --settings C:\\Users\\Jos\u00E9\\s.json\"\r\n"
                               u"CORVANE_RDAP_URL=http://127.0.0.1:9 # \U0001F600\r\n";

TEST(SiteText, EveryEncodingOfWindowsToolsReadsAsTheSameText) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"UTF-8", kText},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + kText},
        {"UTF-16 LE with BOM", utf16(kText16, true)},
        {"UTF-16 BE with BOM", utf16(kText16, false)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const SiteText r = site_text(c.bytes);
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_EQ(r.text, c.bytes.empty() ? "" : kText) << c.name;
    }
}

TEST(SiteText, AnythingElseNamesItsFirstBadByte) {
    std::string odd = utf16(u"A=1\r\n", true);
    odd.pop_back();
    std::string lone_low = utf16(u"A=", true) + std::string("\x00\xDC", 2);
    std::string lone_high = utf16(u"A=", false) + std::string("\xD8\x3D\x00\x41", 4);
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"Latin-1 é", "A=Jos\xE9\n", "byte 0xE9 at offset 5 is not UTF-8"},
        {"overlong slash", "A=\xC0\xAF", "byte 0xC0 at offset 2 is not UTF-8"},
        {"UTF-8 surrogate", "A=\xED\xA0\x80", "byte 0xED at offset 2 is not UTF-8"},
        {"truncated sequence", "A=\xE2\x82", "byte 0xE2 at offset 2 is not UTF-8"},
        {"past U+10FFFF", "A=\xF4\x90\x80\x80", "byte 0xF4 at offset 2 is not UTF-8"},
        {"Latin-1 é before ASCII", "A=Jos\xE9\\s", "byte 0xE9 at offset 5 is not UTF-8"},
        {"UTF-16 LE without BOM", std::string("A\0=\0", 4), "byte 0x00 at offset 1 is NUL"},
        {"NUL after a UTF-8 BOM", std::string("\xEF\xBB\xBF" "A=\0", 6), "byte 0x00 at offset 5 is NUL"},
        {"odd UTF-16 length", odd, "byte 0x0A at offset 10 ends UTF-16 text halfway"},
        {"unpaired low surrogate", lone_low, "byte 0x00 at offset 6 starts an unpaired UTF-16 surrogate"},
        {"unpaired high surrogate", lone_high, "byte 0xD8 at offset 6 starts an unpaired UTF-16 surrogate"},
    };
    for (const auto& c : cases) {
        const SiteText r = site_text(c.bytes);
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.name << ": " << r.error;
        EXPECT_NE(r.error.find("UTF-16 with one"), std::string::npos) << c.name;
    }
}

} // namespace
} // namespace corvane::cli
