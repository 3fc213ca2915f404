#include "core/probing/patterns.h"

#include "core/platform/utf8.h"

#include <charconv>

namespace corvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t skip_spaces(std::string_view s, std::size_t i) {
    while (std::size_t n = utf8_space_length(s, i))
        i += n;
    return i;
}

std::optional<std::int64_t> parse_int(std::string_view digits) {
    std::int64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

// Length of a \d{1,3}(\.\d{1,3}){3} match starting at i, or 0. Greedy digit runs are exact here:
// a shorter run would leave a digit where the pattern needs a dot or its end.
std::size_t ipv4_run_at(std::string_view s, std::size_t i) {
    std::size_t j = i;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (j >= s.size() || s[j] != '.')
                return 0;
            ++j;
        }
        std::size_t digits = 0;
        while (digits < 3 && j < s.size() && is_digit(s[j])) {
            ++j;
            ++digits;
        }
        if (digits == 0)
            return 0;
    }
    return j - i;
}

} // namespace

std::optional<std::int64_t> match_hop_number(std::string_view line) {
    std::size_t i = skip_spaces(line, 0);
    const std::size_t start = i;
    while (i < line.size() && is_digit(line[i]))
        ++i;
    if (i == start || utf8_space_length(line, i) == 0)
        return std::nullopt;
    // Leading zeros are allowed; a number too long to hold is no hop number.
    return parse_int(line.substr(start, i - start));
}

std::vector<std::string> find_ipv4_runs(std::string_view line) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < line.size();) {
        if (std::size_t n = is_digit(line[i]) ? ipv4_run_at(line, i) : 0) {
            found.emplace_back(line.substr(i, n));
            i += n;
        } else {
            ++i;
        }
    }
    return found;
}

std::optional<std::string> find_name_before(std::string_view line, std::string_view ip, char open, char close) {
    // A name run is maximal: shortening it would leave a character that is neither white space
    // nor the opening bracket where the pattern needs one of them. So it is enough to test the
    // end of each maximal run, leftmost first.
    std::size_t i = 0;
    while (i < line.size()) {
        if (utf8_space_length(line, i) != 0 || line[i] == open) {
            i += std::max<std::size_t>(1, utf8_space_length(line, i));
            continue;
        }
        const std::size_t run_start = i;
        while (i < line.size() && line[i] != open && utf8_space_length(line, i) == 0)
            ++i;
        const std::string_view run = line.substr(run_start, i - run_start);
        std::size_t j = skip_spaces(line, i);
        if (j < line.size() && line[j] == open) {
            j = skip_spaces(line, j + 1);
            if (line.substr(j, ip.size()) == ip) {
                j = skip_spaces(line, j + ip.size());
                if (j < line.size() && line[j] == close)
                    return std::string(run);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> find_time_ms(std::string_view text) {
    static constexpr std::string_view word = "time";
    for (std::size_t i = 0; i + word.size() < text.size(); ++i) {
        bool hit = true;
        for (std::size_t k = 0; k < word.size() && hit; ++k)
            hit = lower(text[i + k]) == word[k];
        if (!hit)
            continue;
        std::size_t j = i + word.size();
        if (text[j] != '=' && text[j] != '<')
            continue;
        j = skip_spaces(text, j + 1);
        const std::size_t digits = j;
        while (j < text.size() && is_digit(text[j]))
            ++j;
        if (j == digits)
            continue;
        const std::string_view number = text.substr(digits, j - digits);
        j = skip_spaces(text, j);
        if (j + 1 < text.size() && lower(text[j]) == 'm' && lower(text[j + 1]) == 's')
            return parse_int(number);
    }
    return std::nullopt;
}

bool contains_nocase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(text[i + k]) == lower(needle[k]))
            ++k;
        if (k == needle.size())
            return true;
    }
    return false;
}

} // namespace corvane
