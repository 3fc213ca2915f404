// Reading the numbers typed into the window's entries.
#include "gui_test_env.h"

#include "ui/entry_parse.h"

#include <cmath>

using namespace corvane;

namespace {

TEST(EntryParse, WholeNumbers) {
    // Whole numbers have no upper bound short of 64 bits (Window, N, K, Cooldown).
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"60", 60},       {" 60 ", 60},         {"\t5\n", 5},          {"+5", 5},
        {"-3", -3},       {"0", 0},             {"1_000", 1000},       {"2147483647", 2147483647},
        {"60.0", {}},     {"", {}},             {"   ", {}},           {"abc", {}},
        {"5x", {}},       {"- 3", {}},          {"+-3", {}},           {"_1", {}},
        {"1__0", {}},     {"1_", {}},           {"0x10", {}},          {"1e3", {}},
        {"2147483648", 2147483648LL},  {"-2147483649", -2147483649LL},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", {}}, {"-9223372036854775809", {}}, {"99999999999999999999", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_whole(text), expected) << "[" << text << "]";
}

TEST(EntryParse, DecimalNumbers) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"10", 10.0},   {" 0.05 ", 0.05}, {"-5", -5.0},   {"+2.5", 2.5}, {".5", 0.5},
        {"5.", 5.0},    {"1e1", 10.0},    {"1_0.5", 10.5}, {"", {}},      {"1,5", {}},
        {"inf", {}},    {"-inf", {}},     {"nan", {}},    {"1e999", {}}, {"++1", {}},
        {"0x1p3", {}},  {"1.2.3", {}},    {"+-1", {}},    {"-+1", {}},   {"+", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_decimal(text), expected) << "[" << text << "]";
}

TEST(EntryParse, PortListsKeepOrderAndDuplicatesAndSkipTheRest) {
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"5060", {5060}},
        {" 5060, 5061,,x, 5060 ,70.5", {5060, 5061, 5060}},
        {"", {}},
        {" , ,", {}},
        {"99999,-1,0", {99999, -1, 0}},
        {"2147483648,5060", {5060}}, // beyond int: no port
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_port_list(text), expected) << "[" << text << "]";
}

TEST(EntryParse, AlertHopValuesGiveTheNumberOfTheirFirstWord) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"#3  192.0.2.1  name", 3}, {"  #12\t198.51.100.1", 12}, {"#4", 4},     {"##5  x", 5},
        {"#-2  x", -2},             {"#2147483647", 2147483647}, {"3  192.0.2.1", {}}, {"", {}},
        {"#", {}},                  {"#x  192.0.2.1", {}},       {"#2147483648", {}}, {" # 3", {}},
        {"#3.0", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_alert_hop(text), expected) << "[" << text << "]";
}

} // namespace

CORVANE_GUI_TEST_MAIN()
