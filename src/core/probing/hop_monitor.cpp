#include "core/probing/hop_monitor.h"

#include "core/platform/ip_address.h"
#include "core/platform/socket.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"

#include <algorithm>

namespace corvane {

namespace {

bool same_family(const std::string& a, const std::string& b) {
    const auto x = IpAddress::parse(a), y = IpAddress::parse(b);
    return !x || !y || x->family() == y->family();
}

} // namespace

std::shared_ptr<HopMonitor> HopMonitor::create(HopInfo hop, int window, double interval, int timeout_ms,
                                               std::optional<std::string> local_ip,
                                               std::shared_ptr<CommandRunner> runner,
                                               const ToolDialect& dialect,
                                               std::shared_ptr<IcmpEngine> native) {
    return std::shared_ptr<HopMonitor>(new HopMonitor(std::move(hop), window, interval, timeout_ms,
                                                      std::move(local_ip), std::move(runner), dialect,
                                                      std::move(native)));
}

HopMonitor::HopMonitor(HopInfo hop, int window, double interval, int timeout_ms,
                       std::optional<std::string> local_ip, std::shared_ptr<CommandRunner> runner,
                       const ToolDialect& dialect, std::shared_ptr<IcmpEngine> native)
    : ProbeMonitor(std::max(5, window), std::max(0.2, interval)), hop(std::move(hop)), timeout_ms(timeout_ms),
      local_ip(trimmed_or_none(local_ip)), native_engine(std::move(native)), runner_(std::move(runner)),
      dialect_(dialect) {}

std::shared_ptr<const WhoisInfo> HopMonitor::whois() const {
    MutexLock g(lock);
    return whois_;
}

void HopMonitor::set_whois(std::shared_ptr<const WhoisInfo> info) {
    MutexLock g(lock);
    whois_ = std::move(info);
}

void HopMonitor::_check_ping_S() {
    if (_supports_S_checked)
        return;
    _supports_S = dialect_.ping_help_has_source(runner_->run(dialect_.ping_help_command()));
    _supports_S_checked = true;
}

void HopMonitor::before_loop() {
    // Opened here so that its socket belongs to the network namespace the thread runs in.
    if (native_engine)
        echo_ = native_engine->open(local_ip);
    if (on_thread_start && !started_)
        on_thread_start(std::static_pointer_cast<HopMonitor>(shared_from_this()));
}

// A monitor as a party to the engine's periodic echo; the engine keeps it (and so the monitor)
// until it leaves.
class HopMonitor::Rounds final : public EchoRounds {
public:
    explicit Rounds(std::shared_ptr<HopMonitor> m) : m_(std::move(m)) {}
    bool begin_round() override { return m_->begin_round(); }
    void end_round(const EchoOutcome& o) override {
        const auto whole = o.ms ? sample_ms(*o.ms) : std::nullopt;
        ProbeSample s{o.ms.has_value(), whole, {}, o.unsent, whole ? o.ms : std::nullopt};
        s.overload = !o.ms && o.overloaded;
        m_->end_round(std::move(s));
    }
    void ended() override { m_->ended(); }

private:
    const std::shared_ptr<HopMonitor> m_;
};

bool HopMonitor::start_rounds() {
    // A name is resolved on the monitor's own thread, where a slow resolver delays no one else.
    if (!native_engine || !is_ip_literal(hop.ip))
        return false;
    auto self = std::static_pointer_cast<HopMonitor>(shared_from_this());
    if (on_thread_start)
        on_thread_start(self);
    started_ = true;
    return native_engine->join_rounds(local_ip, hop.ip, interval, timeout_ms, std::make_shared<Rounds>(self));
}

ProbeSample HopMonitor::round() {
    if (echo_) {
        // The system's ping resolves a name itself; here it is resolved on the first round that
        // can, and that address is kept. A name that does not resolve loses the round.
        if (echo_ip_.empty()) {
            if (is_ip_literal(hop.ip))
                echo_ip_ = hop.ip;
            else if (const auto e = resolve_ipv4(hop.ip, 0))
                echo_ip_ = ipv4_text(e->address);
            else
                return ProbeSample{false, std::nullopt, {}};
        }
        const std::optional<double> ms = echo_->echo(echo_ip_, timeout_ms);
        const auto whole = ms ? sample_ms(*ms) : std::nullopt;
        ProbeSample s{ms.has_value(), whole, {}, echo_->last_unsent(), whole ? ms : std::nullopt};
        s.overload = !ms && echo_->last_overloaded();
        return s;
    }
    const std::string* source = nullptr;
    // A network's address serves only hops of its own family; the others leave from the system's
    // choice.
    if (local_ip && same_family(*local_ip, hop.ip)) {
        _check_ping_S();
        if (_supports_S)
            source = &*local_ip;
    }
    Argv argv = dialect_.ping_command(hop.ip, timeout_ms, source);
    if (traffic_class != 0)
        dialect_.mark_ping(argv, traffic_class);
    const PingReply reply = dialect_.parse_ping(runner_->run(argv));
    return ProbeSample{reply.ok, reply.rtt, {}, reply.unsent, reply.rtt_exact};
}

} // namespace corvane
