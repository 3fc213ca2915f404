// Output of one ping round (ping.exe and iputils ping) and of the ping tools' help texts.
#include "fuzz_check.h"

#include "core/probing/patterns.h"
#include "core/probing/tool_dialect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const auto text = fuzz::text_of(data, size);

    // ping.exe: a reply is a line with TTL=, or over IPv6 "Reply from ADDRESS: time..."; the time
    // is what "time=" or "time<" shows.
    const PingReply win = windows_dialect().parse_ping(text);
    FUZZ_CHECK(!contains_nocase(text, "TTL=") || win.ok);
    FUZZ_CHECK(win.ok == contains_nocase(text, "TTL=") || contains_nocase(text, "reply from "));
    FUZZ_CHECK(!win.rtt || *win.rtt >= 0);

    // iputils: only a reply line (ttl=) is a success and carries the time, in whole ms, at least 1.
    const PingReply lin = linux_dialect().parse_ping(text);
    FUZZ_CHECK(lin.ok == contains_nocase(text, "ttl="));
    FUZZ_CHECK(!lin.rtt || (lin.ok && *lin.rtt >= 1));

    windows_dialect().ping_help_has_source(text);
    linux_dialect().ping_help_has_source(text);
    return 0;
}
