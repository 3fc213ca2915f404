// Trace output of tracert and traceroute, read by both dialects.
#include "fuzz_check.h"

#include "core/platform/ip_address.h"
#include "core/probing/tool_dialect.h"

#include <string>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Four runs of one to three digits joined by dots, as the trace reader finds addresses.
bool is_dotted_quad(const std::string& ip) {
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= ip.size() || ip[i] != '.')
                return false;
            ++i;
        }
        const std::size_t start = i;
        while (i < ip.size() && is_digit(ip[i]))
            ++i;
        if (i == start || i - start > 3)
            return false;
    }
    return i == ip.size();
}

bool has_blank(const std::string& s) {
    return s.find_first_of(" \t\r\n\v\f") != std::string::npos;
}

void check(const corvane::ToolDialect& dialect, std::string_view text) {
    const auto hops = dialect.parse_trace(text);
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const auto& h = hops[i];
        FUZZ_CHECK(h.hop >= 1);
        // An IPv4 address as found on the line, or an IPv6 one in canonical form.
        const auto v6 = corvane::IpAddress::parse(h.ip);
        if (v6 && v6->is_v6())
            FUZZ_CHECK(v6->text() == h.ip);
        else
            FUZZ_CHECK(is_dotted_quad(h.ip) && text.find(h.ip) != std::string_view::npos);
        FUZZ_CHECK(h.name != h.ip && h.name != "*" && !has_blank(h.name));
        FUZZ_CHECK(h.name.empty() || text.find(h.name) != std::string_view::npos);
        for (std::size_t k = 0; k < i; ++k)
            FUZZ_CHECK(!(hops[k].hop == h.hop && hops[k].ip == h.ip));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    check(corvane::windows_dialect(), text);
    check(corvane::linux_dialect(), text);
    return 0;
}
