#include "core/sip/sip_message.h"

#include <algorithm>
#include <charconv>
#include <cctype>

namespace corvane::sip {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// RFC 3261 §7.3.3's compact forms.
std::string_view full_name(std::string_view name) {
    if (name.size() != 1)
        return name;
    switch (lower(name[0])) {
    case 'v': return "Via";
    case 'f': return "From";
    case 't': return "To";
    case 'i': return "Call-ID";
    case 'm': return "Contact";
    case 'l': return "Content-Length";
    case 'c': return "Content-Type";
    case 'k': return "Supported";
    case 's': return "Subject";
    case 'e': return "Content-Encoding";
    default: return name;
    }
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

std::optional<long long> whole_number(std::string_view s) {
    s = trim(s);
    long long v = 0;
    if (s.empty() || s.size() > 9)
        return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0)
        return std::nullopt;
    return v;
}

// The end of the header section: the offset just past the empty line, and where the empty line
// starts; none when there is none yet. Accepts CR LF and bare LF line ends.
std::optional<std::pair<std::size_t, std::size_t>> header_end(std::string_view s) {
    for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == '\n')
            return std::make_pair(j + 1, i + 1);
        if (j + 1 < s.size() && s[j] == '\r' && s[j + 1] == '\n')
            return std::make_pair(j + 2, i + 1);
        if (j >= s.size() || (j + 1 >= s.size() && s[j] == '\r'))
            return std::nullopt;
    }
    return std::nullopt;
}

std::size_t skip_leading_blank_lines(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == '\r' || s[i] == '\n'))
        ++i;
    return i;
}

std::optional<std::string_view> content_length_in(std::string_view head) {
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (const auto colon = line.find(':'); colon != std::string_view::npos)
            if (iequals(full_name(trim(line.substr(0, colon))), "Content-Length"))
                return trim(line.substr(colon + 1));
        pos = end + 1;
    }
    return std::nullopt;
}

// One parameter value after '=': a token run or a quoted string with its escapes undone.
std::optional<std::string> param_value(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_blank(s[i]))
        ++i;
    std::string out;
    if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\') {
                if (++i >= s.size())
                    return std::nullopt;
            }
            out += s[i++];
        }
        if (i >= s.size())
            return std::nullopt;
        ++i; // the closing quote
        return out;
    }
    while (i < s.size() && s[i] != ',' && s[i] != ';' && !is_blank(s[i]))
        out += s[i++];
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> SipMessage::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, full_name(name)))
            return h.value;
    return std::nullopt;
}

std::vector<std::string> SipMessage::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers)
        if (iequals(h.name, full_name(name)))
            out.push_back(h.value);
    return out;
}

std::optional<std::pair<long long, std::string>> SipMessage::cseq() const {
    const auto v = header("CSeq");
    if (!v)
        return std::nullopt;
    const std::string_view s = *v;
    const auto blank = s.find_first_of(" \t");
    if (blank == std::string_view::npos)
        return std::nullopt;
    const auto n = whole_number(s.substr(0, blank));
    const std::string_view method = trim(s.substr(blank));
    if (!n || method.empty())
        return std::nullopt;
    return std::make_pair(*n, std::string(method));
}

std::optional<std::string> SipMessage::header_param(std::string_view name, std::string_view param) const {
    const auto v = header(name);
    if (!v)
        return std::nullopt;
    std::string_view s = *v;
    // Parameters follow the address: after its closing '>' when it has one.
    if (const auto gt = s.find('>'); gt != std::string_view::npos)
        s.remove_prefix(gt + 1);
    std::size_t i = 0;
    while ((i = s.find(';', i)) != std::string_view::npos) {
        ++i;
        const std::size_t end = s.find_first_of(";=", i);
        const std::string_view key = trim(s.substr(i, end == std::string_view::npos ? s.npos : end - i));
        if (iequals(key, param)) {
            if (end == std::string_view::npos || s[end] != '=')
                return std::string();
            std::size_t j = end + 1;
            auto value = param_value(s, j);
            return value.value_or(std::string());
        }
    }
    return std::nullopt;
}

std::optional<SipMessage> parse_sip_message(std::string_view bytes) {
    if (bytes.size() > MAX_MESSAGE_BYTES)
        return std::nullopt;
    bytes.remove_prefix(skip_leading_blank_lines(bytes));
    const auto end = header_end(bytes);
    // A datagram may end right after its last header line without the empty line.
    const std::size_t head_len = end ? end->second : bytes.size();
    const std::size_t body_start = end ? end->first : bytes.size();
    const std::string_view head = bytes.substr(0, head_len);

    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t nl = head.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = head.size();
        std::string_view line = head.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.empty())
        return std::nullopt;

    // A control character inside a line (a CR without its LF, NUL, ESC, ...) has no place in a
    // start line or header, and some readers would take a lone CR for a line end: such a message
    // is not taken, so that nothing of it goes back into a request of ours.
    for (const std::string_view line : lines)
        for (const unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return std::nullopt;

    SipMessage m;
    const std::string_view start = lines[0];
    if (start.starts_with("SIP/2.0 ")) {
        m.is_response = true;
        const std::string_view rest = start.substr(8);
        if (rest.size() < 3 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
            !std::isdigit(static_cast<unsigned char>(rest[1])) || !std::isdigit(static_cast<unsigned char>(rest[2])) ||
            (rest.size() > 3 && rest[3] != ' '))
            return std::nullopt;
        m.code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
        if (m.code < 100 || m.code > 699)
            return std::nullopt;
        m.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    } else {
        const auto sp1 = start.find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || start.substr(sp2 + 1) != "SIP/2.0" || sp1 == 0)
            return std::nullopt;
        for (char c : start.substr(0, sp1))
            if (!is_token_char(c))
                return std::nullopt;
        m.method = std::string(start.substr(0, sp1));
        m.uri = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
        if (m.uri.empty())
            return std::nullopt;
    }

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!line.empty() && is_blank(line.front())) {
            // A folded line continues the header before it.
            if (m.headers.empty())
                return std::nullopt;
            auto& v = m.headers.back().value;
            const std::string_view more = trim(line);
            if (!more.empty()) {
                if (!v.empty())
                    v += ' ';
                v += more;
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = trim(line.substr(0, colon));
        if (name.empty())
            return std::nullopt;
        for (char c : name)
            if (!is_token_char(c))
                return std::nullopt;
        m.headers.push_back({std::string(full_name(name)), std::string(trim(line.substr(colon + 1)))});
    }

    const std::string_view rest = bytes.substr(body_start);
    if (const auto cl = m.header("Content-Length")) {
        const auto n = whole_number(*cl);
        if (!n || static_cast<std::size_t>(*n) > rest.size())
            return std::nullopt;
        m.body = std::string(rest.substr(0, static_cast<std::size_t>(*n)));
    } else {
        m.body = std::string(rest);
    }
    return m;
}

std::optional<std::size_t> stream_message_length(std::string_view buffer) {
    const std::size_t lead = skip_leading_blank_lines(buffer);
    const std::string_view s = buffer.substr(lead);
    const auto end = header_end(s);
    if (!end) {
        if (buffer.size() > MAX_MESSAGE_BYTES)
            return std::nullopt;
        return 0;
    }
    const auto cl = content_length_in(s.substr(0, end->second));
    if (!cl)
        return std::nullopt;
    const auto n = whole_number(*cl);
    if (!n)
        return std::nullopt;
    const std::size_t total = lead + end->first + static_cast<std::size_t>(*n);
    if (total - lead > MAX_MESSAGE_BYTES)
        return std::nullopt;
    return total <= buffer.size() ? total : 0;
}

std::optional<DigestChallenge> parse_digest_challenge(std::string_view value) {
    value = trim(value);
    if (value.size() < 7 || !iequals(value.substr(0, 6), "Digest") || !is_blank(value[6]))
        return std::nullopt;
    const std::string_view s = value.substr(7);
    DigestChallenge c;
    bool has_realm = false, has_nonce = false, has_algorithm = false;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (is_blank(s[i]) || s[i] == ','))
            ++i;
        if (i >= s.size())
            break;
        const std::size_t name_start = i;
        while (i < s.size() && is_token_char(s[i]))
            ++i;
        const std::string_view name = s.substr(name_start, i - name_start);
        while (i < s.size() && is_blank(s[i]))
            ++i;
        if (name.empty() || i >= s.size() || s[i] != '=')
            return std::nullopt;
        ++i;
        auto v = param_value(s, i);
        if (!v)
            return std::nullopt;
        while (i < s.size() && is_blank(s[i]))
            ++i;
        if (i < s.size() && s[i] != ',')
            return std::nullopt;
        if (iequals(name, "realm")) {
            c.realm = *v;
            has_realm = true;
        } else if (iequals(name, "nonce")) {
            c.nonce = *v;
            has_nonce = true;
        } else if (iequals(name, "opaque")) {
            c.opaque = *v;
        } else if (iequals(name, "algorithm")) {
            c.algorithm = *v;
            has_algorithm = true;
        } else if (iequals(name, "stale")) {
            c.stale = iequals(*v, "true");
        } else if (iequals(name, "qop")) {
            std::string_view list = *v;
            while (!list.empty()) {
                const auto comma = list.find(',');
                const std::string_view token = trim(list.substr(0, comma));
                if (!token.empty())
                    c.qop.emplace_back(token);
                if (comma == std::string_view::npos)
                    break;
                list.remove_prefix(comma + 1);
            }
        }
    }
    (void)has_algorithm;
    if (!has_realm || !has_nonce)
        return std::nullopt;
    return c;
}

} // namespace corvane::sip
