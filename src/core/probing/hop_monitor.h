// ICMP monitor of one hop: it pings the hop once per round, records the result and pauses, until
// `running` is cleared. Through the system's ping tool it does so on its own thread, one ping at a
// time, the pause following each round. Given a native engine that runs rounds itself, the engine's
// thread does it: a round begins every interval whether or not the last was answered (so loss does
// not thin the window out), and monitors of the same address, source, interval and time-out share
// each echo.
// Thread safety as ProbeMonitor; whois() may be read from any thread and is published whole.
#pragma once

#include "core/platform/icmp.h"
#include "core/platform/process.h"
#include "core/probing/hop_info.h"
#include "core/probing/probe_monitor.h"
#include "core/probing/tool_dialect.h"
#include "core/probing/whois_info.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

// How long a round waits for the echo reply.
inline constexpr int HOP_ROUND_TIMEOUT_MS = 900;

class HopMonitor : public ProbeMonitor {
public:
    // Use create(): the monitor must be owned by a shared_ptr before it starts.
    static std::shared_ptr<HopMonitor> create(HopInfo hop, int window = 60, double interval = 1.0,
                                              int timeout_ms = HOP_ROUND_TIMEOUT_MS,
                                              std::optional<std::string> local_ip = std::nullopt,
                                              std::shared_ptr<CommandRunner> runner = system_runner(),
                                              const ToolDialect& dialect = platform_dialect(),
                                              std::shared_ptr<IcmpEngine> native = nullptr);

    // The hop it pings. The owning thread renumbers a kept monitor when the route changes (hop.hop,
    // hop.others); the address never changes, and only it is read on other threads.
    HopInfo hop;
    const int timeout_ms;
    const std::optional<std::string> local_ip; // trimmed; none when blank
    // The TOS byte the system ping's echoes carry ("Mark probes"), set before start; 0: unmarked.
    // (The native engine marks its own sockets: probe_marking.h.)
    int traffic_class = 0;
    // The native engine that sends this monitor's echoes; null: the system's ping tool.
    const std::shared_ptr<IcmpEngine> native_engine;

    // The hop's AS record: null until a lookup has stored one.
    std::shared_ptr<const WhoisInfo> whois() const;
    void set_whois(std::shared_ptr<const WhoisInfo> info);

    // Runs before the first round (the ASN lookup starts here): on the monitor's thread, or in
    // start() when the engine runs the rounds.
    std::function<void(const std::shared_ptr<HopMonitor>&)> on_thread_start;

    // Decides once, on the monitor's own thread, whether ping takes a source address.
    void _check_ping_S();
    bool _supports_S_checked = false; // touched only by the monitor's thread
    bool _supports_S = false;         // touched only by the monitor's thread

protected:
    HopMonitor(HopInfo hop, int window, double interval, int timeout_ms, std::optional<std::string> local_ip,
               std::shared_ptr<CommandRunner> runner, const ToolDialect& dialect,
               std::shared_ptr<IcmpEngine> native);

    void before_loop() override;
    bool start_rounds() override;
    ProbeSample round() override;

private:
    class Rounds;
    bool started_ = false; // on_thread_start has run (in start())
    const std::shared_ptr<CommandRunner> runner_;
    const ToolDialect& dialect_;
    std::unique_ptr<IcmpEcho> echo_; // the native channel, opened on the monitor's thread
    std::string echo_ip_;            // the hop's address for it, a name resolved once
    // Under the window's lock: the tick reads both together, and one lock is one cache line.
    std::shared_ptr<const WhoisInfo> whois_ GUARDED_BY(lock);
};

} // namespace corvane
