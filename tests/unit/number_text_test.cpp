#include "core/settings/app_settings.h"
#include "core/settings/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

// A plain whole number takes only what std::from_chars takes in full: a "-" and digits.
TEST(NumberText, PlainWholeNumbersTakeNothingAroundTheDigits) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"5060", 5060},
        {"-7", -7},
        {"-0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"--5", std::nullopt},
        {"5-3", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1_000", std::nullopt},
        {"60.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_plain_whole(c.text), c.value);
    }
    // The entries' reading is the lenient one over the same digits.
    EXPECT_EQ(parse_whole(" +1_000 "), 1000);
}

// Only the exact words count; anything else in the file reads as the switch's default.
TEST(NumberText, SwitchesReadAsTheirDefaultsSay) {
    const struct {
        const char* text;
        bool on_when_on_by_default, on_when_off_by_default;
    } cases[] = {{"on", true, true}, {"off", false, false}, {"", true, false}, {"ON", true, false}, {"yes", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(switch_on(c.text, true), c.on_when_on_by_default);
        EXPECT_EQ(switch_on(c.text, false), c.on_when_off_by_default);
    }
    EXPECT_STREQ(switch_text(true), "on");
    EXPECT_STREQ(switch_text(false), "off");
}

} // namespace
} // namespace corvane
