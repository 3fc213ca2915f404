#include "core/session/monitor_session.h"

#include "core/platform/datagram.h"
#include "core/platform/resolve.h"
#include "core/stream/stream_text.h"
#include "core/session/tick_pool.h"

#include "core/analysis/class_alerts.h"
#include "core/platform/probe_marking.h"
#include "core/history/path_record.h"
#include "core/platform/background_thread.h"
#include "core/notify/notify_format.h"
#include "core/notify/notify_mail.h"
#include "core/analysis/path_analysis.h"
#include "core/analysis/path_verdict.h"
#include "core/notify/webhook_sender.h"
#include "core/platform/socket.h"
#include "core/platform/utf8.h"
#include "core/probing/echo_engine.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/stats_text.h"
#include "core/settings/number_text.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace corvane {

namespace {

inline constexpr std::string_view MESSAGE_NOT_SENT = "Message not sent: ";
inline constexpr std::string_view METRICS_NOT_PUBLISHED = "Metrics not published: ";

} // namespace

// The channels (webhook, e-mail) of an episode whose failure has been reported; shared with the
// sender's thread.
namespace {

class FailureGate : public std::enable_shared_from_this<FailureGate> {
public:
    // The outcome handler of one message of `id`'s episode: a failure is reported unless one was
    // already reported in the episode; a success, or the episode's end, opens the gate again.
    WebhookSender::Done done(std::string id, bool ends_episode, SessionObserver& observer) {
        return [self = shared_from_this(), id = std::move(id), ends_episode,
                &observer](const std::optional<std::string>& failed) {
            bool report = false;
            {
                MutexLock g(self->mutex_);
                if (failed)
                    report = self->reported_.insert(id).second;
                if (!failed || ends_episode)
                    self->reported_.erase(id);
            }
            if (report)
                observer.status(*failed);
        };
    }

private:
    Mutex mutex_;
    std::set<std::string> reported_ GUARDED_BY(mutex_);
};

} // namespace

// The log, the history and the alert tracker, and the alert sink through which a fired alert
// reaches the alarm, the history, the webhook and the tick's row queue.
struct MonitorSession::Impl final : AlertSink {
    explicit Impl(MonitorSession& s)
        : session(s), history(*s.deps_.clock, &log), tracker(*s.deps_.clock, *s.deps_.mono_clock),
          webhook([&s](const std::string& failed) { s.observer_.status(failed); }) {}

    MonitorSession& session;
    CsvLog log;
    AnalysisHistory history;
    AlertTracker tracker;
    // The voice class alerts' episodes, by target key.
    std::map<std::string, ClassAlertState> class_alerts;
    CsvBatch queue; // rows of the running tick
    // Per running target, the minute of its latest completed tick (summaries are due at the
    // first tick of each new minute).
    std::map<std::string, std::int64_t> summary_minutes;
    // Which channel failed in which episode, so that each failure is reported once per episode.
    std::shared_ptr<FailureGate> failures = std::make_shared<FailureGate>();
    // Per target, the path verdict of its latest tick: its marks hold through the next one.
    std::map<std::string, std::shared_ptr<const TargetVerdict>> verdicts;
    // Reads the targets' figures, verdicts and analyses for the tick on a few threads.
    TickPool pool{session.deps_.tick_helpers.value_or(TickPool::helpers_for_this_process())};
    // The targets' voice streams, by key, and the marking text each last recorded.
    std::map<std::string, std::shared_ptr<StreamSender>> streams;
    std::map<std::string, std::string> stream_marking;
    // Posts the alerts' messages off the tick's thread; last, so that it ends first.
    WebhookSender webhook;

    // The working settings of the running tick, taken once at its start; outside a tick, taken
    // afresh for each event.
    AppSettings snapshot;
    bool in_tick = false;
    const AppSettings& settings() {
        if (!in_tick)
            snapshot = session.working_settings();
        return snapshot;
    }

    // Every write goes to the path in use at that moment.
    CsvLog& current_log() {
        log.csv_path = settings().csv_log_path;
        return log;
    }

    void start_alarm(const std::string& line) override { session.observer_.start_alarm(line); }
    void append_history(const std::string& key, const std::string& line) override {
        session._append_analysis_event(key, line);
    }
    void post_webhook(const std::string& message) override {
        const AppSettings& s = settings();
        webhook.post(s.webhook_url, s.webhook_headers_json, message);
    }
    // Every message of an episode goes to the webhook and to e-mail as they are set at this moment,
    // on the sender's thread; a channel's failure is reported once per episode.
    void notify(const NotifyMessage& m) override {
        const std::string id = m.target + "|" + m.source + "|" + m.condition + "|" +
                               (m.hop ? std::to_string(*m.hop) : std::string()) + "|" +
                               (m.port ? std::to_string(*m.port) : std::string()) + "|" + m.proto;
        const bool ends = m.kind == NotifyKind::resolved;
        const AppSettings& s = settings();
        if (!s.webhook_url.empty()) {
            webhook.send(
                [url = s.webhook_url, headers = s.webhook_headers_json,
                 body = notify_body(webhook_format_or_slack(s.webhook_format), m)](
                    const WebhookOptions& o, bool) { return post_webhook_body(url, headers, body, o); },
                failures->done("webhook " + id, ends, session.observer_));
        }
        if (MailSettings mail = mail_settings_of(s); mail.usable()) {
            webhook.send(
                [mail = std::move(mail), m](const WebhookOptions& o, bool closing) {
                    MailOptions mo;
                    if (closing)
                        mo.deadline = o.whole;
                    return send_mail_notification(mail, m, mo);
                },
                failures->done("mail " + id, ends, session.observer_));
        }
        message_failing = false;
    }
    void queue_row(CsvRow row) override { queue.add(row); }
    // A message that could not be handed to its senders: said once, until one is handed over again.
    bool message_failing = false;
    void message_failed(const std::string& error) override {
        if (!std::exchange(message_failing, true))
            session.observer_.status(std::string(MESSAGE_NOT_SENT) + error);
    }
    // A metrics snapshot failed; said once, until one is published again.
    bool metrics_failing = false;
    void mark_alert(const std::string& key, const std::string& series) override {
        session.sample_history_->add_alert(key, series, session.deps_.clock->now());
        session.record_event(key, "alert", series, "");
    }
    void mark_resolved(const std::string& key, const std::string& series) override {
        session.sample_history_->add_alert(key, series, session.deps_.clock->now(), true);
        session.record_event(key, "resolved", series, "");
    }
    // Per target, the path last kept in the history database.
    std::map<std::string, PathRecord> kept_paths;
};

MonitorSession::MonitorSession(SessionObserver& observer, AppSettings settings, SessionDeps deps)
    : observer_(observer), deps_(std::move(deps)), settings_(std::move(settings)), working_(settings_) {
    netcfg_ = std::make_unique<WinNetConfigurator>([this](const std::string& text) { observer_.status(text); },
                                                   deps_.runner);
    impl_ = std::make_unique<Impl>(*this);
    impl_->history.on_entry = [this](const std::string& key, const AnalysisEntry& entry) {
        record_event(key, "analysis", "", entry.text);
        observer_.history_appended(key, entry);
    };
}

MonitorSession::~MonitorSession() = default;

AppSettings MonitorSession::settings_copy() const {
    MutexLock g(settings_mutex_);
    return settings_;
}

AppSettings MonitorSession::working_settings() const {
    MutexLock g(settings_mutex_);
    return working_;
}

void MonitorSession::set_settings(const AppSettings& record, SettingsScope scope) {
    MutexLock g(settings_mutex_);
    settings_ = record;
    if (scope == SettingsScope::record_and_copy)
        working_ = record;
}

std::optional<int> MonitorSession::find_ifindex(const std::string& name) { return netcfg_->find_ifindex(name); }

bool MonitorSession::ensure_host_route(const std::string& dest_ip, const std::string& gateway, int if_index) {
    return netcfg_->ensure_host_route(dest_ip, gateway, if_index);
}

void MonitorSession::set_status(const std::string& text) { observer_.status(text); }

bool MonitorSession::is_local_address(const std::string& ip) {
    if (deps_.is_local_address)
        return deps_.is_local_address(ip);
    Socket s = Socket::udp();
    return !s.valid() || s.bind_local(ip);
}

void MonitorSession::_choose_marking(TargetWatch& tw, std::optional<int> wanted, std::optional<bool> voice_class) {
    const AppSettings s = settings_copy();
    tw.voice_class = voice_class.value_or(switch_on(s.voice_class, false));
    const std::optional<int> dscp = wanted ? wanted : parse_dscp(s.probe_dscp);
    if (!dscp)
        observer_.status("probe_dscp " + s.probe_dscp + " names no DSCP: EF is used");
    tw.voice_class_dscp = dscp.value_or(VOICE_CLASS_DSCP);
    tw.mark_traffic_class = 0;
    if (s.mark_probes != "on")
        return;
    const int traffic_class = tw.voice_class_dscp << 2;
    // A class of 0 leaves the echoes as they were.
    if (traffic_class == 0)
        return;
    tw.mark_traffic_class = traffic_class;
    std::optional<std::string> why_not;
    if (tw.icmp_engine) {
        why_not = native_marking_unavailable();
        if (!why_not)
            set_probe_traffic_class(static_cast<std::uint8_t>(traffic_class));
    } else {
        Argv probe{"ping", "192.0.2.1"};
        why_not = platform_dialect().mark_ping(probe, traffic_class);
    }
    if (why_not)
        observer_.status(*why_not);
}

std::string MonitorSession::choose_probe_engine(TargetWatch& tw) {
    tw.icmp_engine = nullptr;
    const std::string setting = settings_copy().named_probe_engine().value_or(unnamed_probe_engine);
    if (wanted_probe_engine(setting, probe_engine_override) != PROBE_ENGINE_NATIVE)
        return {};
    if (!native_engine_) {
        ProbeEngine e = open_probe_engine(PROBE_ENGINE_NATIVE);
        if (!e.native)
            return e.fallback;
        native_engine_ = std::move(e.native);
    }
    tw.icmp_engine = native_engine_;
    return {};
}

std::shared_ptr<TargetWatch> MonitorSession::find(const std::string& key) const {
    for (const auto& [k, tw] : targets_)
        if (k == key)
            return tw;
    return nullptr;
}

std::string MonitorSession::add_target(const std::string& typed, const std::string& wanted_key) {
    const std::string target = strip(typed);
    if (target.empty())
        return {};
    std::size_t count = 0;
    for (const auto& t : targets_)
        if (t.first.starts_with(target))
            ++count;
    // After a removal the count can name a key still in use: take the next free number.
    std::string key = wanted_key;
    for (std::size_t n = count + 1; key.empty() || find(key); ++n) {
        key = target + " [" + std::to_string(n) + "]";
    }
    auto tw = std::make_shared<TargetWatch>(target, *this, deps_.runner, *deps_.dialect);
    if (deps_.whois_lookup)
        tw->monitor_thread_start = whois_bg_starter(deps_.whois_lookup);
    // Every round is stamped by the session's clock.
    tw->on_new_hop_monitor.push_back([clock = deps_.clock](HopMonitor& m) { m.set_round_clock(*clock); });
    tw->on_new_sip_probe.push_back([clock = deps_.clock](SIPProbe& p) { p.set_round_clock(*clock); });
    // Each new monitor and probe feeds the target's series; a restart finds the same ones.
    tw->on_new_hop_monitor.push_back([history = sample_history_, key](HopMonitor& m) {
        m.add_round_sink(history->series(key, m.hop.hop, hop_series(m.hop.ip)));
    });
    tw->on_new_sip_probe.push_back([history = sample_history_, key](SIPProbe& p) {
        p.add_round_sink(history->series(key, 0, sip_series(p.proto, p.server_ip, p.port)));
    });
    tw->on_new_hop_monitor.push_back([this, key, target](HopMonitor& m) {
        if (history_)
            m.add_round_sink(history_->sink({key, target, hop_series(m.hop.ip), m.hop.hop}));
    });
    tw->on_new_sip_probe.push_back([this, key, target](SIPProbe& p) {
        if (history_)
            p.add_round_sink(history_->sink({key, target, sip_series(p.proto, p.server_ip, p.port), 0}));
    });
    tw->on_new_hop_monitor.push_back([this, key](HopMonitor& m) {
        if (metrics_)
            if (auto sink = metrics_->hop_round_sink(key, m.hop))
                m.add_round_sink(std::move(sink));
    });
    tw->on_new_sip_probe.push_back([this, key](SIPProbe& p) {
        if (metrics_)
            if (auto sink = metrics_->sip_round_sink(key, p.server_ip, p.port, p.proto))
                p.add_round_sink(std::move(sink));
    });
    targets_.emplace_back(key, std::move(tw));
    return key;
}

void MonitorSession::start_stream(const std::string& key, const TargetWatch& tw) {
    impl_->stream_marking.erase(key);
    auto& slot = impl_->streams[key];
    if (slot) {
        slot->stop();
        slot.reset();
    }
    if (tw.stream_to.empty() || !tw.running)
        return;
    const auto hp = split_host_port(tw.stream_to, kStampPort);
    const auto addresses = hp ? resolve_host(hp->first, tw.family) : std::vector<IpAddress>{};
    if (addresses.empty()) {
        observer_.status(std::string(STREAM_UNRESOLVED) + tw.stream_to);
        return;
    }
    StreamOptions o;
    o.reflector = {addresses.front(), hp->second};
    o.profile = stream_profile(tw.stream_codec).value_or(*stream_profile("g711"));
    o.dscp = tw.stream_dscp;
    // A whole number of milliseconds, as the settings check it; anything else keeps the default.
    if (const std::string b = settings_copy().stream_buffer_ms;
        !b.empty() && b.size() <= 6 && b.find_first_not_of("0123456789") == std::string::npos)
        o.buffer_ms = std::stod(b);
    // A session id of its own per target, so that two targets streaming to one reflector from one
    // address stay apart there.
    o.ssid = static_cast<std::uint16_t>(1 + std::hash<std::string>{}(key) % 65535);
    auto sender = StreamSender::create(o);
    if (!sender->start()) {
        observer_.status(std::string(STREAM_NO_SOCKET) + o.reflector.text());
        return;
    }
    slot = std::move(sender);
}

std::shared_ptr<StreamSender> MonitorSession::stream_of(const std::string& key) const {
    const auto it = impl_->streams.find(key);
    return it == impl_->streams.end() ? nullptr : it->second;
}

std::vector<std::vector<std::string>> MonitorSession::stream_rows(const std::string& key) const {
    const auto s = stream_of(key);
    if (!s)
        return {};
    return stream_view_rows(s->figures(60.0));
}

void MonitorSession::remove_target(const std::string& key) {
    if (const auto it = impl_->streams.find(key); it != impl_->streams.end()) {
        if (it->second)
            it->second->stop();
        impl_->streams.erase(it);
    }
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
        if (it->first == key) {
            it->second->stop();
            targets_.erase(it);
            break;
        }
    }
    _clear_analysis_log(key);
    sample_history_->drop_target(key);
    impl_->verdicts.erase(key);
}

StartResult MonitorSession::start_target(const std::string& key, const StartParams& p) {
    StartResult r;
    const auto watch = find(key);
    if (!watch) {
        r.failed = StartFailure::unknown_target;
        return r;
    }
    TargetWatch& tw = *watch;
    if (p.threshold)
        tw.alert_threshold = *p.threshold;
    if (p.window)
        tw.window = std::max<std::int64_t>(5, *p.window);
    if (p.interval)
        tw.interval = std::max(0.2, *p.interval);
    if (p.hyst_n)
        hystN = std::max<std::int64_t>(1, *p.hyst_n);
    if (p.hyst_k)
        hystK = std::max(hystN, *p.hyst_k);
    if (p.cooldown)
        cooldown = std::max<std::int64_t>(1, *p.cooldown);
    if (p.unreadable) {
        r.failed = StartFailure::unreadable;
        return r;
    }
    // The further alert limits are settings; the target keeps those of its start.
    const AppSettings record = settings_copy();
    tw.alert_p95_ms = p.alert_p95_ms ? p.alert_p95_ms : alert_limit_ms(record.alert_p95_ms);
    tw.alert_jitter_ms = p.alert_jitter_ms ? p.alert_jitter_ms : alert_limit_ms(record.alert_jitter_ms);
    tw.alert_mos = p.alert_mos ? p.alert_mos : alert_limit_mos(record.alert_mos);
    alert_confirm_downstream = p.confirm_downstream || switch_on(record.alert_confirm_downstream, false);

    if (p.alert_hop_if_unset && (!tw.alert_hop_num || *tw.alert_hop_num == 0))
        tw.alert_hop_num = *p.alert_hop_if_unset;
    const auto hops = tw.hops();
    if (hops->empty()) {
        r.failed = StartFailure::no_path;
        return r;
    }
    r.first_hop = hops->front().hop;
    r.last_hop = hops->back().hop;
    switch (p.alert_hop_rule) {
    case AlertHopRule::keep:
        break;
    case AlertHopRule::exact:
        if (!p.alert_hop || std::none_of(hops->begin(), hops->end(),
                                         [&](const HopInfo& h) { return h.hop == *p.alert_hop; })) {
            r.failed = StartFailure::alert_hop_not_on_path;
            return r;
        }
        tw.alert_hop_num = *p.alert_hop;
        break;
    case AlertHopRule::last:
        tw.alert_hop_num = r.last_hop;
        break;
    }
    if (p.network)
        tw.network_choice = *p.network;
    if (p.family)
        tw.family = *p.family;
    if (p.clear_history)
        _clear_analysis_log(key);
    if (p.is_admin && (tw.network_choice == "Voice" || tw.network_choice == "Internet")) {
        const bool voice = tw.network_choice == "Voice";
        const std::string& ip = voice ? record.voice_local_ip : record.internet_local_ip;
        const std::string& gw = voice ? record.voice_gateway : record.internet_gateway;
        const std::string& iface = voice ? record.voice_interface : record.internet_interface;
        if (!ip.empty() && !gw.empty() && !iface.empty() && !p.is_admin()) {
            r.route_warning = "Routes may not be added (not admin). Probing will still run.";
            observer_.status(r.route_warning);
        }
    }
    if (p.sip) {
        tw.sip_enabled = p.sip->enabled;
        tw.sip_server_ip = p.sip->server_ip;
        tw.sip_ports = p.sip->ports;
        if (p.sip->proto == "UDP" || p.sip->proto == "TCP" || p.sip->proto == "Both")
            tw.sip_proto = p.sip->proto;
        if (tw.running)
            tw.rebuild_sip_only();
    }
    if (p.prefetch_whois)
        prefetch_whois(watch);
    if (!tw.running) {
        r.fallback = choose_probe_engine(tw);
        _choose_marking(tw, p.voice_class_dscp, p.voice_class);
    }
    if (p.before_start)
        p.before_start(r);
    tw.start();
    r.running = tw.running;
    start_stream(key, tw);
    r.native = !tw.monitors.empty() && tw.monitors.front()->native_engine;
    return r;
}

void MonitorSession::discover_async(const std::string& key, std::function<void(TargetDiscovery)> done) {
    auto watch = find(key);
    if (!watch)
        return;
    // The worker gets its own copy of the network and the family: the front end may pick others
    // meanwhile.
    std::string network = watch->network_choice;
    const FamilyChoice family = watch->family;
    start_background_thread([key, watch = std::move(watch), network = std::move(network), family,
                             done = std::move(done)] {
        TargetDiscovery d{key, watch, {}, std::nullopt};
        try {
            d.hops = watch->discover(network, family);
        } catch (const std::exception& e) {
            d.error = e.what();
        } catch (...) {
            d.error = "unknown error";
        }
        if (done)
            done(std::move(d));
    });
}

namespace {

// A limit of the settings in whole units, at least one; empty or unreadable: the default.
std::int64_t whole_units(const std::string& text, std::int64_t fallback) {
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    const auto v = parse_plain_whole(text);
    return v ? std::max<std::int64_t>(1, *v) : fallback;
}

} // namespace

void MonitorSession::open_history(const std::string& path) {
    history_.reset();
    history_path_ = path;
    if (path.empty())
        return;
    const AppSettings s = settings_copy();
    HistoryOptions o;
    o.path = path;
    o.seconds_kept = whole_units(s.history_seconds_hours, DEFAULT_HISTORY_SECONDS_HOURS) * 3600;
    o.minutes_kept = whole_units(s.history_minutes_days, DEFAULT_HISTORY_MINUTES_DAYS) * 86400;
    o.clock = deps_.clock;
    o.mono_clock = deps_.mono_clock;
    o.status = [this](const std::string& text) { observer_.status(text); };
    history_ = open_history_store(std::move(o));
}

void MonitorSession::prefetch_whois(const std::shared_ptr<TargetWatch>& watch) {
    if (deps_.whois_lookup)
        start_prefetch_whois(*watch->hops(), watch->whois_cache, deps_.whois_lookup);
}

TargetView MonitorSession::view_of(const std::string& key, const TargetWatch& tw) const {
    TargetView v;
    v.key = key;
    v.host = tw.target;
    v.running = tw.running;
    v.hops = *tw.hops();
    v.monitors.reserve(tw.monitors.size());
    v.sip_monitors.reserve(tw.sip_monitors.size());
    for (const auto& m : tw.monitors)
        v.monitors.push_back({m->hop, m->stats(), m->whois()});
    for (const auto& p : tw.sip_monitors) {
        v.sip_monitors.push_back({p->server_ip, p->port, p->proto, p->stats()});
        if (p->proto == "TLS")
            if (const auto expiry = p->tls_not_after()) {
                SipServiceFigures f;
                f.cert_not_after = expiry;
                v.sip_monitors.back().figures = f;
            }
    }
    for (const auto& p : tw.sip_services)
        v.sip_monitors.push_back({p->server_ip, p->port, p->label(), p->stats(), p->kind, p->figures()});
    v.alert_hop_num = tw.alert_hop_num;
    v.alert_threshold = tw.alert_threshold;
    v.alert_p95_ms = tw.alert_p95_ms;
    v.alert_jitter_ms = tw.alert_jitter_ms;
    v.alert_mos = tw.alert_mos;
    v.window = tw.window;
    v.sip_server_ip = tw.sip_server_ip;
    v.network_choice = tw.network_choice;
    v.whois_cache = tw.whois_cache->shared_snapshot();
    v.path_changes = tw.path_changes;
    v.source_not_local = tw.source_not_local;
    if (tw.running && tw.class_probe)
        v.voice_class = std::make_shared<const ClassView>(tw.class_probe->view());
    const auto before = impl_->verdicts.find(key);
    v.verdict = std::make_shared<const TargetVerdict>(
        target_verdict(v, before == impl_->verdicts.end() ? nullptr : &before->second->path));
    return v;
}

MetricsSnapshot MonitorSession::metrics_snapshot(std::vector<TargetView> views) const {
    if (views.empty())
        for (const auto& [key, tw] : targets_)
            views.push_back(view_of(key, *tw));
    std::map<std::string, std::vector<AlertCount>> alerts;
    std::map<std::string, std::uint64_t> held;
    for (const auto& [alert, bundle] : impl_->tracker.alert_tracker()) {
        alerts[alert.target].push_back({alert.target, alert.kind, bundle.fired, alert.number, alert.proto});
        held[alert.target] += bundle.held_episodes;
    }
    MetricsSnapshot snap;
    for (const TargetView& v : views) {
        snap.held_back.push_back({v.key, "icmp", held[v.key]});
        // Every alert that can fire has its series from the start, at 0, so that the first firing
        // counts as an increase.
        std::vector<AlertCount>& known = alerts[v.key];
        const auto has = [&](const std::string& kind, int number, const std::string& proto) {
            return std::any_of(known.begin(), known.end(), [&](const AlertCount& a) {
                return a.kind == kind && (number == 0 || (a.number == number && a.proto == proto));
            });
        };
        if (!has("icmp", v.alert_hop_num.value_or(0), {}))
            known.insert(known.begin(), {v.key, "icmp", 0, v.alert_hop_num.value_or(0)});
        for (const auto& p : v.sip_monitors)
            if (!has("sip", p.port, p.proto))
                known.push_back({v.key, "sip", 0, p.port, p.proto});
        for (auto& a : known)
            snap.alerts.push_back(std::move(a));
    }
    for (const TargetView& v : views)
        if (const auto s = stream_of(v.key))
            snap.streams.push_back({v.key, s->options().reflector.text(), s->sent(), s->totals(), s->figures(60.0)});
    snap.targets = std::move(views);
    return snap;
}

std::optional<WallTime> MonitorSession::last_alert(const std::string& key) const {
    double last = 0;
    for (const auto& [alert, bundle] : impl_->tracker.alert_tracker())
        if (alert.target == key && bundle.fired > 0)
            last = std::max(last, bundle.last);
    if (last <= 0)
        return std::nullopt;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(last)));
}

std::string MonitorSession::_analyze_target(const TargetWatch& tw) const {
    return analyze_target(view_of({}, tw));
}

void MonitorSession::_set_analysis_once_per_change(const std::string& key, const std::string& text) {
    if (auto tw = find(key))
        _set_analysis_once_per_change(key, *tw, text);
}

void MonitorSession::_set_analysis_once_per_change(const std::string& key, TargetWatch& tw, const std::string& text) {
    impl_->current_log();
    impl_->history.set_once_per_change(key, text, tw.last_analysis_text);
}

void MonitorSession::_append_analysis_event(const std::string& key, const std::string& text) {
    impl_->current_log();
    impl_->history.append_event(key, text);
}

namespace {

// A path as a snapshot table: the hop number and the address of each hop ("*" for a silent one).
SnapshotTable path_table(const std::vector<HopInfo>& path) {
    SnapshotTable t;
    t.widths = {3, 15};
    t.heading = {"hop", "ip"};
    t.dashes = {"---", "---"};
    for (const HopInfo& h : path)
        t.rows.push_back({std::to_string(h.hop), h.ip.empty() ? "*" : h.ip});
    return t;
}

} // namespace

void MonitorSession::_note_route_change(const std::string& key, const std::vector<HopInfo>& old_path,
                                        const PathDiff& diff) {
    _append_analysis_event(key, diff.text);
    const WallTime now = deps_.clock->now();
    sample_history_->add_route_change(key, now, diff.text);
    record_event(key, "route", "", diff.text);
    if (!switch_on(impl_->settings().notify_route_change, false))
        return;
    NotifyMessage m;
    m.kind = NotifyKind::route;
    m.condition = "route";
    m.target = key;
    m.time = epoch_seconds(now);
    m.title = "Corvane Route Change";
    m.line = diff.text;
    m.tables = {{"Old path:", path_table(old_path)}, {"New path:", path_table(diff.path)}};
    impl_->notify(m);
}

void MonitorSession::_evaluate_class_alerts(const std::string& key, const TargetView& view,
                                            const AlertParams& params) {
    ClassAlertParams p;
    p.threshold = view.alert_threshold;
    p.alert_hop = view.alert_hop_num;
    p.breaches_to_fire = std::max<std::int64_t>(1, params.hystN);
    p.episode.k = params.hystK;
    p.notify_resolved = params.notify_resolved;
    const double now = epoch_seconds(deps_.clock->now());
    for (const NotifyMessage& m : evaluate_class_alerts(key, *view.voice_class, impl_->class_alerts[key], p, now)) {
        // The history keeps every alert and its end; the webhook and e-mail get them as set.
        _append_analysis_event(key, m.line);
        record_event(key, m.kind == NotifyKind::resolved ? "resolved" : "alert", "voice " + m.condition, m.line);
        impl_->notify(m);
    }
}

void MonitorSession::_clear_analysis_log(const std::string& key) { impl_->history.clear(key); }

void MonitorSession::record_event(const std::string& key, const std::string& kind, const std::string& name,
                                  const std::string& text) {
    if (!history_)
        return;
    const auto tw = find(key);
    const std::int64_t now = epoch_second(deps_.clock->now());
    history_->add_event({key, tw ? tw->target : std::string(), now, kind, 0, name, text});
}

void MonitorSession::record_path(const TargetView& view) {
    if (!history_ || view.hops.empty())
        return;
    PathRecord path;
    path.network = view.network_choice;
    if (view.network_choice != "Auto") {
        const AppSettings s = settings_copy();
        path.source = view.network_choice == "Voice" ? s.voice_local_ip : s.internet_local_ip;
    }
    for (std::size_t i = 0; i < view.hops.size(); ++i) {
        const HopInfo& h = view.hops[i];
        PathHop hop{h.hop, h.ip, h.name, {}, {}};
        const HopView* m = view.monitor_of(i);
        const std::shared_ptr<const WhoisInfo> record = m ? m->whois : nullptr;
        if (record) {
            hop.asn = record->asn;
            hop.org = record->org;
        } else if (view.whois_cache) {
            if (const auto it = view.whois_cache->find(h.ip); it != view.whois_cache->end()) {
                hop.asn = it->second.asn;
                hop.org = it->second.org;
            }
        }
        path.hops.push_back(std::move(hop));
    }
    // Kept when it differs from the last one kept: a new path, a hop's AS found, another network.
    // Compared as a record, so that the tick writes the text only when it changes.
    const auto kept = impl_->kept_paths.find(view.key);
    if (kept != impl_->kept_paths.end() && kept->second == path)
        return;
    const std::int64_t now = epoch_second(deps_.clock->now());
    history_->add_event({view.key, view.host, now, "path", 0, "", path_event_text(path)});
    impl_->kept_paths.insert_or_assign(view.key, std::move(path));
}

const std::vector<AnalysisEntry>& MonitorSession::history(const std::string& key) const {
    return impl_->history.entries(key);
}

std::vector<std::vector<std::string>> MonitorSession::hop_rows(const TargetWatch& tw,
                                                               std::vector<RowLevels>* levels) const {
    std::vector<std::vector<std::string>> rows;
    if (levels)
        levels->clear();
    // The marks of the target's latest tick.
    const PathVerdict* verdict = nullptr;
    for (const auto& [key, watch] : targets_)
        if (watch.get() == &tw)
            if (const auto it = impl_->verdicts.find(key); it != impl_->verdicts.end())
                verdict = &it->second->path;
    for (const HopInfo& hop : *tw.hops()) {
        std::shared_ptr<HopMonitor> monitor;
        for (const auto& m : tw.monitors) {
            if (m->hop.ip == hop.ip && m->hop.hop == hop.hop) {
                monitor = m;
                break;
            }
        }
        std::shared_ptr<const WhoisInfo> record = monitor ? monitor->whois() : nullptr;
        if (!record)
            record = tw.whois_cache->get(hop.ip);
        auto cell = [](const std::string* v) { return v && !v->empty() ? *v : std::string("N/A"); };
        std::vector<std::string> row{std::to_string(hop.hop), hop.ip, hop.name,
                                     cell(record ? &record->asn : nullptr), cell(record ? &record->org : nullptr)};
        RowLevels level;
        if (monitor) {
            const ProbeStats st = monitor->stats();
            const StatsCells c = table_cells(st);
            row.insert(row.end(), {c.win_loss, c.avg_rtt, c.p95_rtt, c.jitter, c.sent_total, c.loss_total});
            level.loss = loss_level(st, tw.alert_threshold);
            level.p95 = p95_level(st);
        } else {
            row.resize(row.size() + 6);
        }
        if (const HopVerdict* h = verdict ? verdict->find(hop.hop) : nullptr; h && h->hop.ip == hop.ip) {
            level.rate_limited = h->rate_limited;
            if (h->silent())
                level.loss_tip = SILENT_HOP_TIP;
            else if (h->rate_limited)
                level.loss_tip = RATE_LIMITED_HOP_TIP;
            if (h->has_data && h->path_loss)
                level.row_tip = std::string(OWN_LOSS_TIP) + format_fixed1(h->own_loss) + std::string(PATH_LOSS_TIP) +
                                format_fixed1(*h->path_loss) + "%.";
            if (h->p95_spike)
                level.row_tip += std::string(level.row_tip.empty() ? "" : " ") + std::string(P95_SPIKE_TIP);
        }
        if (!hop.traced)
            level.row_tip += std::string(level.row_tip.empty() ? "" : " ") + std::string(UNTRACED_HOP_TIP);
        if (levels)
            levels->push_back(level);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<std::string>> MonitorSession::sip_rows(const TargetWatch& tw) const {
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : tw.sip_monitors) {
        const ProbeStats st = p->stats();
        const StatsCells c = table_cells(st);
        rows.push_back({p->server_ip, std::to_string(p->port), p->proto + " (" + tw.network_choice + ")",
                        c.win_loss, c.avg_rtt, c.p95_rtt, c.jitter, c.sent_total, c.loss_total, st.last_status});
    }
    // A row per registration and per test call after the OPTIONS probes.
    for (const auto& p : tw.sip_services) {
        const ProbeStats st = p->stats();
        const StatsCells c = table_cells(st);
        rows.push_back({p->server_ip, std::to_string(p->port), p->label() + " (" + tw.network_choice + ")",
                        c.win_loss, c.avg_rtt, c.p95_rtt, c.jitter, c.sent_total, c.loss_total, st.last_status});
    }
    return rows;
}

void MonitorSession::_ensure_csv() {
    if (auto failed = impl_->log._ensure_csv(settings_copy().csv_log_path))
        observer_.status(std::string(LOG_WRITE_FAILED) + *failed);
    MutexLock g(settings_mutex_);
    working_.csv_log_path = impl_->log.csv_path;
}

void MonitorSession::tick() {
    // A target stopped since the last tick stops its stream too.
    for (auto& [key, sender] : impl_->streams) {
        const auto tw = find(key);
        if (sender && (!tw || !tw->running)) {
            sender->stop();
            sender.reset();
        }
        // A marking that does not survive the path (or the way back) is a history entry when it
        // starts and when it ends, over the last 10 s.
        if (sender) {
            const std::string text = stream_marking_text(sender->options(), sender->figures(10.0));
            std::string& last = impl_->stream_marking[key];
            if (text != last) {
                _append_analysis_event(key, text.empty() ? stream_marking_restored_text(sender->options()) : text);
                last = text;
            }
        }
    }
    std::vector<TargetView> views;
    const bool complete = run_passes(metrics_ ? &views : nullptr);
    if (!metrics_)
        return;
    // The figures the passes read; after a failed pass, the targets read afresh. A snapshot that
    // cannot be taken is skipped, and said once until one is published again.
    std::string error;
    try {
        if (!complete)
            views.clear();
        metrics_->publish(std::make_shared<const MetricsSnapshot>(metrics_snapshot(std::move(views))));
        impl_->metrics_failing = false;
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!std::exchange(impl_->metrics_failing, true))
        observer_.status(std::string(METRICS_NOT_PUBLISHED) + error);
}

namespace {

// notify_reminder_min in seconds: its digits read as a whole number of minutes, others skipped.
double reminder_seconds(const std::string& minutes_text) {
    int minutes = 0;
    for (char c : minutes_text)
        if (c >= '0' && c <= '9' && minutes < 100000000)
            minutes = minutes * 10 + (c - '0');
    return 60.0 * minutes;
}

} // namespace

bool MonitorSession::run_passes(std::vector<TargetView>* views) {
    const WallClock& clock = *deps_.clock;
    const std::string tick_ts = local_timestamp(clock.now());
    impl_->queue.clear();
    // One reading of the working settings serves the whole tick.
    impl_->snapshot = working_settings();
    impl_->in_tick = true;
    struct EndTick {
        Impl& impl;
        ~EndTick() { impl.in_tick = false; }
    } end_tick{*impl_};
    try {
        AlertParams params{hystN, hystK, static_cast<double>(cooldown)};
        params.notify_resolved = switch_on(impl_->snapshot.notify_resolved, true);
        params.reminder_s = reminder_seconds(impl_->snapshot.notify_reminder_min);
        params.confirm_downstream = alert_confirm_downstream;
        // A copy: a handler run from the observer must not invalidate the loop.
        const std::vector<Target> targets = targets_;
        // One reading of each target's figures serves all three passes: with thousands of
        // monitors, reading every window three times made up most of the tick. The readings and
        // the analyses touch nothing shared but the verdicts of the tick before, which only the
        // passes below replace: they run on the pool, the passes after them on this thread in the
        // targets' order, as before.
        struct Reading {
            TargetView view;
            std::string analysis;
            std::shared_ptr<const TargetVerdict> replaced; // the verdict of the tick before
        };
        std::vector<Reading> readings(targets.size());
        impl_->pool.for_each(targets.size(), [&](std::size_t i) {
            readings[i].view = view_of(targets[i].first, *targets[i].second);
            readings[i].analysis = analyze_target(readings[i].view);
        });
        std::map<std::string, std::int64_t> minutes;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto& [key, tw] = targets[i];
            TargetView& view = readings[i].view;
            readings[i].replaced = std::exchange(impl_->verdicts[key], view.verdict);
            record_path(view);
            _set_analysis_once_per_change(key, *tw, readings[i].analysis);
            if (tw->running) {
                const auto seen = impl_->summary_minutes.find(key);
                const auto minute = queue_summary_rows(
                    view, tick_ts, clock,
                    seen == impl_->summary_minutes.end() ? std::nullopt : std::optional<std::int64_t>(seen->second),
                    impl_->queue);
                if (minute)
                    minutes[key] = *minute;
                impl_->tracker.evaluate(view, params, tick_ts, *impl_);
                if (view.voice_class)
                    _evaluate_class_alerts(key, view, params);
            }
            if (views)
                views->push_back(std::move(view));
        }
        // Only a tick that ran through counts: the summaries of one that failed are due again.
        impl_->summary_minutes = std::move(minutes);
        // What the readings leave (and the verdicts they replaced) goes on the pool too.
        impl_->pool.for_each(readings.size(), [&](std::size_t i) { readings[i] = Reading{}; });
    } catch (const std::exception& e) {
        impl_->queue.clear();
        observer_.tick_failed(e.what());
        return false;
    } catch (...) {
        impl_->queue.clear();
        observer_.tick_failed("unknown error");
        return false;
    }
    if (!impl_->queue.empty()) {
        if (auto failed = impl_->current_log().append_batch(impl_->queue))
            observer_.status(*failed);
        impl_->queue.clear();
    }
    if (auto resumed = impl_->log.take_resumed_report())
        observer_.status(*resumed);
    return true;
}

} // namespace corvane
