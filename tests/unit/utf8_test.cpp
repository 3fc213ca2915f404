// Outside text made safe to show: every control character and every undecodable byte becomes
// U+FFFD, everything else (printable ASCII, letters of any script, emoji) stays as it was.
#include "core/platform/utf8.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

TEST(Utf8, ReplaceControls) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "EXAMPLE-NET, ZZ", "EXAMPLE-NET, ZZ"},
        {"letters and emoji", "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"},
        {"a window title", "\x1b]0;owned\x07NET", R + "]0;owned" + R + "NET"},
        {"a cleared screen", "\x1b[2JNET", R + "[2JNET"},
        {"line breaks and a tab", "A\r\nB\tC", "A" + R + R + "B" + R + "C"},
        {"NUL and DEL", std::string("A\0B\x7F", 4), "A" + R + "B" + R},
        {"C1 controls: CSI, NEL", "A\xC2\x9B" "2J\xC2\x85" "B", "A" + R + "2J" + R + "B"},
        {"first character past C1 stays", "\xC2\xA0x", "\xC2\xA0x"},
        {"undecodable bytes", "A\xFF\xC3", "A" + R + R},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(replace_controls(c.in), c.out);
    }
}

} // namespace
} // namespace corvane
