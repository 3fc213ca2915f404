#include "core/sip/sip_uri.h"

#include "core/platform/ip_address.h"

#include <cctype>
#include <charconv>

namespace corvane::sip {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool user_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-_.!~*'()&=+$,;?/").find(c) != std::string_view::npos;
}

bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

} // namespace

std::optional<SipUri> parse_sip_uri(std::string_view s) {
    SipUri u;
    const std::string head = lower(s.substr(0, 5));
    if (head.starts_with("sips:")) {
        u.secure = true;
        s.remove_prefix(5);
    } else if (head.starts_with("sip:")) {
        s.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    if (const auto at = s.find('@'); at != std::string_view::npos) {
        const std::string_view user = s.substr(0, at);
        if (user.empty() || user.size() > 128)
            return std::nullopt;
        for (char c : user)
            if (!user_char(c))
                return std::nullopt;
        u.user = std::string(user);
        s.remove_prefix(at + 1);
    }
    if (!s.empty() && s.front() == '[') {
        // An IPv6 reference (RFC 5118): kept in brackets, in its canonical form.
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const auto address = IpAddress::parse(s.substr(1, close - 1));
        if (!address || !address->is_v6())
            return std::nullopt;
        u.host = address->host_text();
        s.remove_prefix(close + 1);
    } else {
        const std::size_t host_end = s.find_first_of(":;");
        const std::string_view host = s.substr(0, host_end);
        if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-')
            return std::nullopt;
        for (char c : host)
            if (!host_char(c))
                return std::nullopt;
        u.host = std::string(host);
        s.remove_prefix(host.size());
    }
    if (!s.empty() && s.front() == ':') {
        s.remove_prefix(1);
        const std::size_t end = s.find(';');
        const std::string_view digits = s.substr(0, end);
        int port = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || port < 1 || port > 65535)
            return std::nullopt;
        u.port = port;
        s.remove_prefix(digits.size());
    }
    while (!s.empty()) {
        if (s.front() != ';')
            return std::nullopt;
        s.remove_prefix(1);
        const std::size_t end = s.find(';');
        const std::string_view param = s.substr(0, end);
        const std::size_t eq = param.find('=');
        const std::string name = lower(param.substr(0, eq));
        if (name.empty())
            return std::nullopt;
        for (char c : param)
            if (!user_char(c) && c != '=')
                return std::nullopt;
        if (name == "transport" && eq != std::string_view::npos)
            u.transport = lower(param.substr(eq + 1));
        s.remove_prefix(param.size());
    }
    return u;
}

std::string uri_text(const SipUri& u) {
    std::string s = u.secure ? "sips:" : "sip:";
    if (!u.user.empty())
        s += u.user + "@";
    s += u.host;
    if (u.port)
        s += ":" + std::to_string(*u.port);
    return s;
}

} // namespace corvane::sip
