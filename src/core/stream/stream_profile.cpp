#include "core/stream/stream_profile.h"

#include <cctype>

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

} // namespace corvane
