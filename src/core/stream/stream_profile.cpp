#include "core/stream/stream_profile.h"

#include <array>
#include <cctype>
#include <charconv>

namespace corvane {

std::optional<StreamProfile> stream_profile(std::string_view name) {
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "g711")
        return StreamProfile{"g711", "G.711", 0.02, 160, 172, {0.0, 25.1}};
    if (lower == "g729")
        return StreamProfile{"g729", "G.729", 0.02, 20, 32, {11.0, 19.0}};
    if (lower == "opus")
        return StreamProfile{"opus", "Opus", 0.02, 80, 92, {0.0, 25.1}};
    return std::nullopt;
}

namespace {
struct NamedDscp {
    const char* name;
    int value;
};
constexpr std::array<NamedDscp, 21> kDscpNames{{
    {"CS0", 0},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},  {"CS6", 48},
    {"CS7", 56},  {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"AF21", 18}, {"AF22", 20}, {"AF23", 22},
    {"AF31", 26}, {"AF32", 28}, {"AF33", 30}, {"AF41", 34}, {"AF42", 36}, {"AF43", 38}, {"EF", 46},
}};
} // namespace

std::optional<int> parse_dscp(std::string_view text) {
    std::string upper;
    for (char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& n : kDscpNames)
        if (upper == n.name)
            return n.value;
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || v < 0 || v > 63)
        return std::nullopt;
    return v;
}

std::string dscp_name(int dscp) {
    for (const auto& n : kDscpNames)
        if (n.value == dscp)
            return n.name;
    return std::to_string(dscp);
}

} // namespace corvane
