// A SIP check beside the OPTIONS probes, a registration or a test call, that a target watch
// starts and stops with them; its rounds fill a row of the SIP table as a probe's do, and its
// latest figures go to the metrics. The checks themselves live in core/sip.
// Thread safety as ProbeMonitor; figures() may be called from any thread.
#pragma once

#include "core/probing/probe_monitor.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace corvane {

// The latest round's figures beyond the window's.
struct SipServiceFigures {
    std::optional<int> status_code;             // the final answer; none without one
    std::optional<double> register_seconds;     // REGISTER to its final answer
    std::optional<double> call_setup_seconds;   // INVITE to its final answer
    std::optional<double> media_loss_ratio;     // of the RTP that should have come back, 0-1
    std::optional<double> mos;                  // of that media
    std::optional<std::int64_t> cert_not_after; // TLS: the server's certificate's expiry (s since 1970)
};

class SipService : public ProbeMonitor {
public:
    const std::string server_ip;
    const int port;
    const std::string proto; // the transport: "UDP", "TCP" or "TLS"
    const std::string kind;  // "register" or "call"

    // The transport and kind as the SIP table's proto column shows them: "UDP register".
    std::string label() const { return proto + " " + kind; }
    virtual SipServiceFigures figures() const = 0;

protected:
    SipService(std::string server_ip, int port, std::string proto, std::string kind, int window, double interval)
        : ProbeMonitor(window, interval, /*keeps_status=*/true), server_ip(std::move(server_ip)), port(port),
          proto(std::move(proto)), kind(std::move(kind)) {
        // The pause between rounds (a minute or more) ends early at a stop, so that the last round's
        // clean-up (an unregistration) is done before the watch stops waiting.
        sleep = [this](double seconds) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (running.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
    }
};

} // namespace corvane
