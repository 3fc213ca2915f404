#include "ui/entry_parse.h"

#include "core/platform/utf8.h"

#include <algorithm>
#include <limits>
#include <string>

namespace corvane {

std::vector<int> parse_port_list(std::string_view text) {
    std::vector<int> ports;
    const std::string all = strip(text);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = all.find(',', start);
        const std::string piece = strip(std::string_view(all).substr(start, comma - start));
        if (!piece.empty()) {
            auto p = parse_whole(piece);
            if (p && *p >= std::numeric_limits<int>::min() && *p <= std::numeric_limits<int>::max())
                ports.push_back(static_cast<int>(*p));
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return ports;
}

std::optional<int> parse_alert_hop(std::string_view value) {
    const std::string v = strip(value);
    if (v.empty() || v[0] != '#')
        return std::nullopt;
    std::string word = v.substr(0, v.find_first_of(" \t\r\n\f\v"));
    std::erase(word, '#');
    const auto n = parse_whole(word);
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*n);
}

} // namespace corvane
