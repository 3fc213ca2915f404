// SIP OPTIONS probe of one server port over one transport: on its own thread it sends an OPTIONS
// request, waits for the first reply, records whether one came, its round-trip time and status
// line, pauses and starts again, until `running` is cleared. Any reply counts as a success.
// Thread safety as ProbeMonitor; the last status is GUARDED_BY the same lock as the window.
#pragma once

#include "core/platform/clock.h"
#include "core/platform/datagram.h"
#include "core/probing/probe_monitor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The OPTIONS request, every line ended by CR LF, no body. The branch and the Call-ID come from
// the wall clock in whole milliseconds; the Via port is always 5060 and From carries no tag.
// IPv6 addresses (`host_ip`, `local_ip`) are written in brackets, and then the Via asks for rport.
std::string gen_sip_options(const std::string& host_ip, const std::string& from_user = "monitor",
                            const std::string& local_ip = "127.0.0.1", const std::string& proto = "UDP",
                            const WallClock& clock = system_wall_clock());

// The status of a decoded reply: the code, one blank and the reason of the first status line
// (one starting at the beginning of the text or after a line feed), trailing blanks kept;
// "OK" when the reply holds none.
std::string sip_reply_status(std::string_view text);

class SIPProbe : public ProbeMonitor {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t RECV_BYTES = 2048;

    // Use create(): the probe must be owned by a shared_ptr before it starts. `clock` stamps the
    // requests and `monotonic` times the rounds; tests replace them, the program keeps the
    // defaults. `clock` must outlive the probe.
    static std::shared_ptr<SIPProbe> create(std::string server_ip, int port, std::string proto = "UDP",
                                            int window = 60, double interval = 2.0, double timeout = 1.5,
                                            std::optional<std::string> local_ip = std::nullopt,
                                            const WallClock& clock = system_wall_clock(),
                                            MonotonicClock monotonic = {});

    const std::string server_ip;               // an IPv4 or IPv6 address, or a host name
    const int port;
    const std::string proto;                   // upper case; only "UDP", "TCP" and "TLS" send anything
    const double timeout;                      // seconds, for every blocking step of a round
    const std::optional<std::string> local_ip; // trimmed; none when blank

    // TLS only: trusted CAs (PEM) instead of the system's store. Set before start().
    std::string ca_file;
    // The family a host name resolves to: IPv6 only with "IPv6"; otherwise, as always, IPv4. An
    // address literal keeps its own. Set before start().
    FamilyChoice family = FamilyChoice::automatic;

    // One exchange each; the sample carries the status as its code.
    ProbeSample _send_udp();
    ProbeSample _send_tcp();
    // OPTIONS over TLS: as over TCP, after a handshake whose certificate must verify
    // ("cert-expired", "cert-invalid" when it does not).
    ProbeSample _send_tls();

    // TLS: the expiry of the server's certificate at the latest handshake (seconds since 1970).
    std::optional<std::int64_t> tls_not_after() const;

protected:
    SIPProbe(std::string server_ip, int port, std::string proto, int window, double interval, double timeout,
             std::optional<std::string> local_ip, const WallClock& clock, MonotonicClock monotonic);

    ProbeSample round() override;

private:
    std::string request(const char* transport) const;
    // IPv6: from the address the request will leave from.
    std::string request6(const char* transport, const IpEndpoint& to) const;
    ProbeSample send_udp6(const IpEndpoint& to);
    ProbeSample send_tcp6(const IpEndpoint& to);
    std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) const;

    const WallClock& clock_;
    const MonotonicClock monotonic_;
    mutable Mutex tls_lock_;
    std::optional<std::int64_t> tls_not_after_ GUARDED_BY(tls_lock_);
};

} // namespace corvane
