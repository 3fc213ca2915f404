// corvane-cli monitor TARGET...: the window's engine without the window. Discovers each target,
// starts its monitors, ticks once a second and prints every analysis history entry; at the end
// (after --duration or on SIGINT, SIGTERM or SIGHUP) prints the hop and SIP tables, and with --png
// writes the timeline of every target's alert hop.
#include "cli.h"

#include "core/platform/datagram.h"
#include "core/probing/quoted_header.h"
#include "core/stream/stream_text.h"
#include "live_view.h"
#include "monitor_png.h"

#include "app/metrics/metrics_endpoint.h"
#include "core/session/monitor_session.h"
#include "core/session/path_follower.h"
#include "core/probing/class_probe.h"
#include "core/probing/table_texts.h"
#include "core/analysis/path_verdict.h"
#include "core/analysis/target_summary.h"
#include "core/platform/file_replace.h"
#include "core/platform/resolve.h"
#include "core/platform/socket.h"
#include "core/platform/terminal.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/settings/app_settings.h"
#include "core/settings/number_text.h"
#include "core/settings/paths.h"
#include "core/sip/cert_expiry.h"
#include "core/sip/digest.h"
#include "core/sip/sip_call.h"
#include "core/sip/sip_register.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace corvane::cli {
namespace {

// One line on standard error, written at once whatever thread says it: a status line from the
// history's writer never cuts into a line of the main thread.
template <class... Parts> void say(const Parts&... parts) {
    static std::mutex mutex;
    std::ostringstream line;
    (line << ... << parts) << '\n';
    std::lock_guard<std::mutex> g(mutex);
    std::cerr << line.str() << std::flush;
}

class CliObserver final : public SessionObserver {
public:
    // At a terminal the live table shows the history lines instead (set on the main thread
    // before the first target starts).
    LiveView* live = nullptr;

    // Lines and cells may quote other people's servers (an organisation, a status, an error
    // text): no control byte of theirs reaches the terminal.
    void status(const std::string& text) override {
        std::lock_guard<std::mutex> g(mutex_);
        say(replace_controls(text));
    }
    void history_appended(const std::string& key, const AnalysisEntry& e) override {
        std::lock_guard<std::mutex> g(mutex_);
        const std::string line = "[" + e.ts + "] " + replace_controls(key) + ": " + replace_controls(e.text);
        if (live)
            live->add_line(line);
        else
            std::cout << line << std::endl;
    }
    void start_alarm(const std::string&) override {
        // The bell only rings on a terminal: in a pipe or the journal it would be a control byte.
        if (!stdout_is_terminal())
            return;
        std::lock_guard<std::mutex> g(mutex_);
        std::cout << '\a' << std::flush;
    }
    void tick_failed(const std::string& error) override {
        std::lock_guard<std::mutex> g(mutex_);
        say("Tick failed: ", error);
    }

private:
    std::mutex mutex_;
};

// A whole number within int, written plainly; or none.
std::optional<int> whole(const std::string& text) {
    const auto v = parse_plain_whole(text);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*v);
}

std::vector<int> port_list(const std::string& text) {
    const auto bad = [&text] {
        return BadValue("--sip-ports takes ports from 1 to 65535 separated by commas, not '" + text + "'");
    };
    std::vector<int> ports;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string piece =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) {
            const auto port = whole(piece);
            if (!port || *port < 1 || *port > 65535)
                throw bad();
            ports.push_back(*port);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (ports.empty())
        throw bad();
    return ports;
}

// --png FILE can be written: checked before the run, so that a run does not end in a lost image.
// A file made only for the check is removed again.
void check_png_path(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file = native_path(path);
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw BadValue("--png " + path + ": its folder does not exist");
    const bool existed = fs::exists(file, ec);
    errno = 0;
    std::ofstream probe(file, std::ios::binary | std::ios::app);
    if (!probe)
        throw BadValue("--png " + path + ": " + std::generic_category().message(errno ? errno : EACCES));
    probe.close();
    if (!existed)
        fs::remove(file, ec);
}

// "Trace failed for KEY (why); next try in 30 s": the window's status text with the reason as far
// as it can be told here, a name that does not resolve or a trace without any hop.
std::string trace_failed_line(const std::string& key, const std::string& host, FamilyChoice family,
                              double retry_in) {
    const std::string h = strip(host);
    const std::string why = !is_ip_literal(h) && resolve_host(h, family).empty()
                                ? "cannot resolve " + h
                                : std::string("the trace found no hop");
    return "Trace failed for " + key + " (" + why + "); next try in " +
           std::to_string(std::llround(retry_in)) + " s";
}

template <std::size_t N>
void print_table(const std::array<std::string_view, N>& columns,
                 const std::vector<std::vector<std::string>>& rows) {
    std::cout << tab_separated(columns) << "\n";
    std::string line;
    for (const auto& row : rows) {
        line.clear();
        for (std::size_t i = 0; i < row.size(); ++i)
            line += (i ? "\t" : "") + replace_controls(row[i]); // a tab of theirs would add a column
        std::cout << line << "\n";
    }
}

int cmd_monitor(const std::vector<std::string>& raw) {
    Args args(raw, {"alert-hop", "threshold", "window", "interval", "hyst", "cooldown", "sip", "sip-ports",
                    "sip-proto", "network", "family", "duration", "png", "png-span", "engine", "metrics-listen",
                    "metrics-buckets", "metrics-histograms", "web.config.file", "settings", "retrace", "alert-p95", "alert-jitter",
                    "alert-mos", "history", "voice-dscp", "sip-register", "sip-password-file", "sip-domain",
                    "sip-register-interval", "sip-call", "sip-call-interval", "sip-call-seconds", "sip-ca-file", "stream", "stream-codec",
                    "stream-dscp"},
              {"confirm-downstream", "no-live", "no-history", "png-hops", "voice-class"});
    if (args.positional().empty())
        throw UsageError("expects at least one TARGET");
    const std::string alert_hop = args.text("alert-hop", "");
    std::optional<int> alert_hop_num;
    if (!alert_hop.empty() && alert_hop != "last") {
        alert_hop_num = whole(alert_hop);
        if (!alert_hop_num || *alert_hop_num < 1)
            throw BadValue("--alert-hop takes a hop number (1, 2, ...) or last, not '" + alert_hop + "'");
    }
    const double threshold = args.real("threshold", 10.0, 0.0, 100.0);
    std::optional<double> alert_p95, alert_jitter, alert_mos;
    if (args.get("alert-p95"))
        alert_p95 = args.real("alert-p95", 0.0, 0.0, 1e9);
    if (args.get("alert-jitter"))
        alert_jitter = args.real("alert-jitter", 0.0, 0.0, 1e9);
    if (args.get("alert-mos"))
        alert_mos = args.real("alert-mos", 0.0, 1.0, 4.5);
    const int window = static_cast<int>(args.integer("window", 60, 1, 1000000));
    const double interval = args.real("interval", 1.0, 0.2, 86400.0);
    int hyst_n = DEFAULT_HYST_N, hyst_k = DEFAULT_HYST_K;
    if (auto h = args.get("hyst")) {
        const auto slash = h->find('/');
        const auto n = slash == std::string::npos ? std::nullopt : whole(h->substr(0, slash));
        const auto k = slash == std::string::npos ? std::nullopt : whole(h->substr(slash + 1));
        if (!n || !k || *n < 1 || *n > *k)
            throw BadValue("--hyst takes N/K, whole numbers with 1 <= N <= K, not '" + *h + "'");
        hyst_n = *n;
        hyst_k = *k;
    }
    const int cooldown = static_cast<int>(args.integer("cooldown", DEFAULT_COOLDOWN, 1, 1000000000));
    const std::string network = args.text("network", "Auto");
    if (network != "Auto" && network != "Voice" && network != "Internet")
        throw UsageError("--network takes Auto, Voice or Internet");

    const std::string sip_proto = args.text("sip-proto", "UDP");
    const bool voice_class = args.flag("voice-class");
    std::optional<int> voice_dscp;
    if (const auto text = args.get("voice-dscp")) {
        voice_dscp = parse_dscp(*text);
        if (!voice_dscp)
            throw BadValue("--voice-dscp takes a DSCP name (EF, AF41, CS5, ...) or 0 to 63, not '" + *text + "'");
    }
    if (sip_proto != "UDP" && sip_proto != "TCP" && sip_proto != "TLS" && sip_proto != "Both")
        throw UsageError("--sip-proto takes UDP, TCP, TLS or Both");
    // Registrations and test calls, each belonging to the target it follows as --sip does.
    std::string register_default, call_default;
    std::map<std::size_t, std::string> register_of, call_of;
    for (const auto& [before, user] : args.all("sip-register")) {
        if (!sip::safe_sip_word(strip(user)))
            throw BadValue("--sip-register takes a user name without blanks, quotes, '<', '>' or '@'");
        (before == 0 ? register_default : register_of[before - 1]) = strip(user);
    }
    for (const auto& [before, uri] : args.all("sip-call")) {
        if (!sip::parse_sip_uri(strip(uri)))
            throw BadValue("--sip-call takes a SIP URI (sip:user@host[:port]), not '" + replace_controls(uri) + "'");
        (before == 0 ? call_default : call_of[before - 1]) = strip(uri);
    }
    const std::string sip_domain = args.text("sip-domain", "");
    if (!sip_domain.empty() && !sip::safe_sip_word(sip_domain))
        throw BadValue("--sip-domain takes a domain without blanks, quotes, '<', '>' or '@'");
    std::string sip_password;
    if (const auto f = args.get("sip-password-file"))
        sip_password = read_password_file(*f);
    const double register_interval = args.real("sip-register-interval", 60.0, 1.0, 86400.0);
    const double call_interval = args.real("sip-call-interval", 300.0, 10.0, 86400.0);
    const double call_seconds = args.real("sip-call-seconds", 10.0, 1.0, 600.0);
    const std::string sip_ca_file = args.text("sip-ca-file", "");
    // --sip SERVER belongs to the target it follows; one before the first target to every target
    // without its own.
    std::string sip_default;
    std::map<std::size_t, std::string> sip_of;
    for (const auto& [before, server] : args.all("sip"))
        (before == 0 ? sip_default : sip_of[before - 1]) = strip(server);
    // --family likewise: after a target for that target, before the first for every other.
    FamilyChoice family_default = FamilyChoice::automatic;
    std::map<std::size_t, FamilyChoice> family_of;
    for (const auto& [before, text] : args.all("family"))
        (before == 0 ? family_default : family_of[before - 1]) = family_option(text);
    const std::vector<int> sip_ports = port_list(args.text("sip-ports", "5060"));
    // --stream REFLECTOR, --stream-codec and --stream-dscp likewise: each applies to the target it
    // follows, one before the first to every target without its own.
    struct StreamChoice {
        std::string to;
        std::string codec = "g711";
        int dscp = 46;
    };
    StreamChoice stream_default;
    std::map<std::size_t, StreamChoice> stream_of;
    const auto stream_slot = [&](std::size_t before) -> StreamChoice& {
        if (before == 0)
            return stream_default;
        return stream_of.try_emplace(before - 1, stream_default).first->second;
    };
    for (const auto& [before, to] : args.all("stream")) {
        if (!split_host_port(strip(to), kStampPort))
            throw BadValue("--stream takes HOST[:PORT], not '" + to + "'");
        stream_slot(before).to = strip(to);
    }
    for (const auto& [before, codec] : args.all("stream-codec")) {
        if (!stream_profile(codec))
            throw BadValue("--stream-codec takes g711, g729 or opus, not '" + codec + "'");
        stream_slot(before).codec = codec;
    }
    for (const auto& [before, dscp] : args.all("stream-dscp")) {
        const auto v = parse_dscp(dscp);
        if (!v)
            throw BadValue("--stream-dscp takes a DSCP name (EF, AF41, CS0) or 0 to 63, not '" + dscp + "'");
        stream_slot(before).dscp = *v;
    }
    // Without --duration the monitor runs until it is stopped. The bound keeps the end time within
    // the steady clock's range.
    std::optional<double> duration;
    if (args.get("duration"))
        duration = args.real("duration", 0.0, 0.0, 1e9);
    const double retrace = args.real("retrace", 300.0, 0.0, 1e9);
    const std::optional<std::string> engine = engine_option(args);
    for (const auto& t : args.positional())
        if (!is_valid_target(strip(t)))
            throw UsageError("Not a valid host name or IP address: " + t);
    std::optional<std::int64_t> png_span;
    if (args.get("png-span")) {
        if (!args.get("png"))
            throw BadValue("--png-span goes with --png");
        png_span = args.integer("png-span", 600, 10, 86400);
    }
    if (args.flag("png-hops") && !args.get("png"))
        throw BadValue("--png-hops goes with --png");
    if (const auto png = args.get("png")) {
        check_png_path(*png);
        if (const auto why = hand_png_to_renderer("monitor", raw))
            throw BadValue("--png " + *png + ": " + *why);
    }
    const auto metrics_listen = args.get("metrics-listen");
    if (metrics_listen && !metrics_bind_address(*metrics_listen))
        throw UsageError("--metrics-listen takes PORT or HOST:PORT with an IPv4 address or [IPv6], not '" +
                         *metrics_listen + "'");
    MetricsConfig metrics_config;
    if (const auto buckets = args.get("metrics-buckets")) {
        const auto bounds = metrics_buckets(*buckets);
        if (!bounds)
            throw BadValue("--metrics-buckets takes ascending milliseconds separated by commas, not '" +
                           *buckets + "'");
        metrics_config.buckets = *bounds;
    }
    if (const auto scope = args.get("metrics-histograms")) {
        const auto histograms = metrics_histograms(*scope);
        if (!histograms)
            throw BadValue("--metrics-histograms takes all or key-hops, not '" + *scope + "'");
        metrics_config.histograms = *histograms;
    }
    if (const auto web = args.get("web.config.file")) {
        if (!metrics_listen)
            throw UsageError("--web.config.file applies to the metrics endpoint: give --metrics-listen too");
        metrics_config.web_config_file = *web;
    }

    // A settings file named with --settings (the service's) must be there and whole: running on
    // the defaults instead would silently drop its webhook.
    const auto settings_file = args.get("settings");
    SettingsRead settings = settings_file ? read_settings(*settings_file) : read_settings();
    if (settings_file && settings.unreadable)
        throw BadValue("--settings " + *settings_file + ": " + settings.error);
    if (std::error_code ec; settings_file && !std::filesystem::exists(native_path(*settings_file), ec))
        throw BadValue("--settings " + *settings_file + ": no such file");

    install_stop_signals();
    create_user_folder();
    CliObserver observer;
    if (settings.problem)
        say(*settings.problem);
    // Every time the run reads goes through these two clocks, the session's too.
    const WallClock& wall = system_wall_clock();
    const MonotonicClock& mono = system_monotonic_clock();
    SessionDeps deps;
    deps.clock = &wall;
    deps.mono_clock = &mono;
    MonitorSession session(observer, std::move(settings.settings), deps);
    // A network that is not configured would silently probe as "Auto".
    if (const AppSettings s = session.settings_copy();
        (network == "Voice" && s.voice_local_ip.empty() && s.voice_local_ip6.empty()) ||
        (network == "Internet" && s.internet_local_ip.empty() && s.internet_local_ip6.empty()))
        throw UsageError("--network " + network + ": no " + network + " network is configured (settings set " +
                         (network == "Voice" ? "voice_local_ip" : "internet_local_ip") + " ADDRESS)");
    session._ensure_csv();
    // Every round goes to the history database in the per-user folder (the service's state folder).
    if (!args.flag("no-history"))
        session.open_history(args.text("history", path_beside(CONFIG_PATH(), HISTORY_FILE_NAME)));
    session.probe_engine_override = engine;
    // Unless something names an engine, echo of our own where the system lets us send it: it keeps
    // every hop on time under loss, which one ping process per round cannot.
    session.unnamed_probe_engine = icmp_engine_by_default() ? PROBE_ENGINE_NATIVE : PROBE_ENGINE_SYSTEM;
    std::unique_ptr<MetricsEndpoint> metrics;
    if (metrics_listen) {
        MetricsStart started = start_metrics_endpoint(*metrics_listen, metrics_config);
        if (!started.endpoint) {
            say(started.error);
            return 1;
        }
        metrics = std::move(started.endpoint);
        session.set_metrics_sink(metrics->sink());
        say("Serving metrics at ", metrics->url());
    }

    // At a terminal a live table, redrawn every tick; in a pipe or with --no-live the history lines
    // and one line per change of a target's state.
    std::unique_ptr<LiveView> live;
    if (!args.flag("no-live") && stdout_is_terminal()) {
        live = std::make_unique<LiveView>();
        observer.live = live.get();
    }
    std::map<std::string, std::string> states;
    std::map<std::string, std::string> markings;

    const MonoTime started = mono.now();
    const auto seconds = [&] { return std::chrono::duration<double>(mono.now() - started).count(); };
    PathFollower follower(session, retrace);
    std::set<std::string> monitored;
    bool alert_hop_missing = false;
    // Why the native engine cannot run is the same for every target: said once.
    bool fallback_said = false;
    // What every start is given; the reply-time limits and the confirmation are the settings file's
    // (the window's Notifications tab) unless given here.
    StartParams start;
    start.hyst_n = hyst_n;
    start.hyst_k = hyst_k;
    start.cooldown = cooldown;
    start.alert_p95_ms = alert_p95;
    start.alert_jitter_ms = alert_jitter;
    start.alert_mos = alert_mos;
    start.confirm_downstream = args.flag("confirm-downstream");
    // Without --alert-hop the destination is watched: the last hop of the path.
    start.alert_hop_rule = alert_hop_num ? AlertHopRule::exact : AlertHopRule::last;
    start.alert_hop = alert_hop_num;
    start.prefetch_whois = true;
    start.voice_class_dscp = voice_dscp;
    // Without --voice-class the settings' voice_class says.
    if (voice_class)
        start.voice_class = true;
    // Starts a target whose path was just found; false when --alert-hop is not on that path.
    const auto start_target = [&](const std::string& key) {
        StartParams p = start;
        p.before_start = [&](const StartResult& r) {
            say("Discovered ", session.find(key)->hops()->size(), " hops for ", key, ".");
            if (live)
                live->watch(*session.find(key), key);
            if (!r.fallback.empty() && !std::exchange(fallback_said, true))
                say(r.fallback);
        };
        const StartResult r = session.start_target(key, p);
        if (r.failed == StartFailure::alert_hop_not_on_path) {
            say("corvane-cli monitor: --alert-hop ", *alert_hop_num, " is not on the path to ", key,
                ", whose hops are #", r.first_hop, " to #", r.last_hop);
            alert_hop_missing = true;
            return false;
        }
        monitored.insert(key);
        return true;
    };
    follower.on_first_path = [&](const std::string& key, TargetWatch&) { start_target(key); };
    follower.on_trace_failed = [&session](const std::string& key, double retry_in) {
        const auto tw = session.find(key);
        say(trace_failed_line(key, tw ? tw->target : key, tw ? tw->family : FamilyChoice::automatic, retry_in));
    };
    for (std::size_t i = 0; i < args.positional().size(); ++i) {
        const std::string& typed = args.positional()[i];
        const std::string& sip_server = sip_of.count(i) ? sip_of[i] : sip_default;
        if (stop_requested())
            break;
        const std::string key = session.add_target(typed);
        auto tw = session.find(key);
        tw->alert_threshold = threshold;
        tw->window = std::max(5, window);
        tw->interval = interval;
        tw->network_choice = network;
        tw->family = family_of.count(i) ? family_of[i] : family_default;
        tw->sip_enabled = !sip_server.empty();
        tw->sip_server_ip = sip_server;
        tw->sip_ports = sip_ports;
        tw->sip_proto = sip_proto;
        const StreamChoice& stream = stream_of.count(i) ? stream_of[i] : stream_default;
        tw->stream_to = stream.to;
        tw->stream_codec = stream.codec;
        tw->stream_dscp = stream.dscp;
        if (!sip_ca_file.empty())
            tw->on_new_sip_probe.push_back([sip_ca_file](SIPProbe& p) { p.ca_file = sip_ca_file; });
        const std::string& reg_user = register_of.count(i) ? register_of[i] : register_default;
        const std::string& call_uri = call_of.count(i) ? call_of[i] : call_default;
        if (!reg_user.empty() || !call_uri.empty()) {
            if (!reg_user.empty() && sip_server.empty())
                throw UsageError("--sip-register needs the target's --sip SERVER");
            const sip::Proto proto = sip_proto == "TCP" ? sip::Proto::tcp
                                     : sip_proto == "TLS" ? sip::Proto::tls
                                                          : sip::Proto::udp;
            const int port = args.get("sip-ports") ? sip_ports.front() : sip::default_port(proto);
            tw->make_sip_services = [=, w = std::max(5, window)](const std::optional<std::string>& local_ip) {
                std::vector<std::shared_ptr<SipService>> services;
                if (!reg_user.empty()) {
                    sip::RegisterConfig c;
                    c.transport = {proto, sip_server, port, local_ip, 5.0, sip_ca_file, std::nullopt};
                    c.user = reg_user;
                    c.domain = sip_domain;
                    c.password = sip_password;
                    c.expires = static_cast<int>(std::max(60.0, register_interval * 2));
                    services.push_back(sip::SipRegisterProbe::create(c, w, register_interval, true));
                }
                if (!call_uri.empty()) {
                    sip::CallConfig c;
                    c.target = *sip::parse_sip_uri(call_uri);
                    c.transport = {proto, c.target.host, c.target.port.value_or(sip::default_port(proto)), local_ip,
                                   5.0, sip_ca_file, std::nullopt};
                    c.user = reg_user;
                    c.domain = sip_domain;
                    c.password = sip_password;
                    c.seconds = call_seconds;
                    c.answer_timeout = 32.0;
                    services.push_back(sip::SipCallProbe::create(c, w, call_interval));
                }
                return services;
            };
        }
        say("Discovering path for ", key, " …");
        const bool found = !tw->discover().empty();
        follower.discovered(key, found, seconds());
        if (found && !start_target(key))
            return 2;
        if (!found)
            say(trace_failed_line(key, typed, tw->family, follower.retracer.due(key).value_or(0) - seconds()));
    }

    std::optional<MonoTime> end;
    if (duration)
        end = started + std::chrono::duration_cast<MonoTime::duration>(std::chrono::duration<double>(*duration));
    // Seconds until the end; a run without an end always has a whole tick ahead.
    const auto left = [&end, &mono] {
        return end ? std::chrono::duration<double>(*end - mono.now()).count() : 1.0;
    };
    sip::CertExpiryWatch cert_watch;
    while (!stop_requested() && left() > 0) {
        sleep_unless_stopped(std::min(1.0, left()));
        if (stop_requested() || left() <= 0)
            break;
        session.tick();
        // A SIP server's TLS certificate close to its expiry: one history line when it comes
        // within 14 days, one when a renewed certificate leaves them.
        for (const auto& [key, tw] : session.targets())
            for (const SipView& p : session.view_of(key, *tw).sip_monitors)
                if (p.figures && p.figures->cert_not_after)
                    if (auto line = cert_watch.update(key + " \u2014 " + p.proto + " " + p.server_ip + ":" +
                                                          std::to_string(p.port),
                                                      *p.figures->cert_not_after, epoch_ms(wall.now()) / 1000))
                        session._append_analysis_event(key, *line);
        follower.step(seconds());
        if (alert_hop_missing)
            return 2;
        const std::string now = local_timestamp(wall.now());
        if (live) {
            std::cout << "\x1b[H\x1b[J" << live->frame(session, now) << std::flush;
            continue;
        }
        for (const auto& [key, tw] : session.targets()) {
            const TargetSummary t = target_summary(session.view_of(key, *tw));
            std::string state = t.status_text + ", loss begins at " + t.loss_begins;
            if (!t.rate_limited.empty())
                state += ", rate-limited hops " + t.rate_limited;
            if (std::exchange(states[key], state) != state)
                std::cout << "[" << now << "] " << key << ": state " << state << (t.mos.empty() ? "" : ", MOS " + t.mos)
                          << std::endl;
            if (tw->class_probe) {
                const ClassView v = tw->class_probe->view();
                const std::string detail = marking_change_detail(v);
                const std::string marking = marking_text(v) + (detail.empty() ? "" : " (" + detail + ")");
                if (!marking.empty() && std::exchange(markings[key], marking) != marking)
                    std::cout << "[" << now << "] " << key << ": voice class " << marking << std::endl;
            }
        }
    }
    if (live)
        observer.live = nullptr;

    for (const auto& [key, tw] : session.targets()) {
        std::cout << "\n" << key << "\n";
        print_table(HOP_TABLE_COLUMNS, session.hop_rows(*tw));
        if (!tw->sip_monitors.empty() || !tw->sip_services.empty())
            print_table(SIP_TABLE_COLUMNS, session.sip_rows(*tw));
        if (tw->class_probe) {
            const ClassView v = tw->class_probe->view();
            std::cout << "Voice class (DSCP " << dscp_name(v.dscp) << ", UDP port " << v.port << " from port "
                      << v.source_port << ")\n";
            print_table(VOICE_CLASS_TABLE_COLUMNS, voice_class_rows(v));
            if (!v.quotes)
                std::cout << NO_QUOTES_TEXT << "\n";
            if (const std::string m = marking_text(v); !m.empty())
                std::cout << m << "\n";
            if (const std::string d = marking_change_detail(v); !d.empty())
                std::cout << d << "\n";
        }
        if (const auto rows = session.stream_rows(key); !rows.empty())
            print_table(STREAM_VIEW_COLUMNS, rows);
        if (const auto verdict = session.view_of(key, *tw).verdict)
            for (const std::string& line : verdict_summary(*verdict))
                std::cout << line << "\n";
    }
    std::cout.flush();
    // Registrations end with their unregistration; calls in progress hang up.
    for (const auto& [key, tw] : session.targets())
        for (const auto& p : tw->sip_services)
            p->running = false;
    for (const auto& [key, tw] : session.targets())
        for (const auto& p : tw->sip_services)
            p->join(std::chrono::seconds(6));

    if (const auto png = args.get("png")) {
        // The whole run (elapsed time, whatever the wall clock did), or the last --png-span seconds.
        const double ran = std::chrono::duration<double>(mono.now() - started).count();
        const std::int64_t span = png_span.value_or(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(ran)) + 1, 10, 86400));
        const std::int64_t to = epoch_second(wall.now()) + 1;
        if (const auto failed = write_monitor_png(session, *png, to - span, to, args.flag("png-hops"))) {
            say("Timeline image not written: ", *failed);
            return 1;
        }
        say("Wrote timeline image to ", *png);
    }
    std::string never;
    for (const auto& [key, tw] : session.targets())
        if (!monitored.count(key))
            never += (never.empty() ? "" : ", ") + key;
    if (!never.empty()) {
        say("Never traced: ", never);
        return 3;
    }
    return 0;
}

// What monitor --help lists under the usage: every option with its default, when an alert can
// first fire, and the exit status.
std::string monitor_options() {
    const std::string hyst = std::to_string(DEFAULT_HYST_N) + "/" + std::to_string(DEFAULT_HYST_K);
    return "Options:\n"
           "  --alert-hop N|last    the hop whose loss alerts (default: last, the destination)\n"
           "  --threshold PCT       loss threshold in percent, 0 to 100 (default: 10)\n"
           "  --window N            probes per statistics window, at least 5 (default: 60)\n"
           "  --interval S          seconds between probes of a hop, at least 0.2 (default: 1)\n"
           "  --hyst N/K            alert when N of the last K evaluations breached (default: " +
           hyst +
           ")\n"
           "  --cooldown S          seconds between two alerts of one source (default: " +
           std::to_string(DEFAULT_COOLDOWN) +
           ")\n"
           "  --alert-p95 MS        also alert on the alert hop's p95 above MS (default: the settings' "
           "alert_p95_ms; off when empty)\n"
           "  --alert-jitter MS     also alert on its jitter above MS (default: the settings' "
           "alert_jitter_ms; "
           "off when empty)\n"
           "  --alert-mos SCORE     also alert on its MOS below SCORE, 1 to 4.5 (default: the settings' "
           "alert_mos; off when empty)\n"
           "  --sip SERVER          check SERVER with SIP OPTIONS for the target this option follows "
           "(monitor A --sip S1 B --sip S2); one before the first target applies to every target without its "
           "own (default: none)\n"
           "  --sip-ports P,P,...   the SIP servers' ports (default: 5060)\n"
           "  --sip-proto UDP|TCP|TLS|Both  their transport (default: UDP); registrations and calls take\n"
           "                        UDP for Both\n"
           "  --sip-register USER   register USER with the target's --sip SERVER, following a target as --sip\n"
           "                        does (default: none); on the first of --sip-ports (5060, 5061 for TLS\n"
           "                        without them); a row of the SIP table with the REGISTER's final answer;\n"
           "                        unregistered at the end\n"
           "  --sip-password-file F the password for registrations and calls: the first line of file F, never\n"
           "                        given on the command line (default: none, so a challenge is not answered)\n"
           "  --sip-domain D        the registrar's domain (default: the server)\n"
           "  --sip-register-interval S  seconds between registrations (default: 60)\n"
           "  --sip-call URI        a test call to URI's host and port for the target it follows (default: none:\n"
           "                        calls cost the far end)\n"
           "  --sip-call-interval S seconds between test calls (default: 300)\n"
           "  --sip-call-seconds S  seconds of media per call (default: 10)\n"
           "  --sip-ca-file F       TLS: trust the CAs of PEM file F instead of the system's store (default: the\n"
           "                        system's store)\n"
           "  --stream HOST[:PORT]  stream voice-shaped STAMP packets to the reflector at HOST (port 862 by "
           "default) for the target this option follows, as --sip (default: none)\n"
           "  --stream-codec g711|g729|opus  the stream's codec profile (default: g711)\n"
           "  --stream-dscp D       the stream's marking, a DSCP name or 0 to 63 (default: EF)\n"
           "  --network Auto|Voice|Internet  the local network to probe from (default: Auto, the system's "
           "routing)\n"
           "  --family 4|6|auto     trace and probe the target this option follows, when given by name, over "
           "IPv4 or IPv6; one before the first target applies to every target without its own (default: "
           "auto, the system's order; an address keeps its own family)\n"
           "  --duration S          stop after S seconds (default: run until SIGINT, SIGTERM or SIGHUP)\n"
           "  --retrace S           trace again every S seconds; 0: never (default: 300)\n"
           "  --png FILE            at the end, write the timeline of every alert hop as PNG (default: "
           "none)\n"
           "  --png-span S          with --png, the last S seconds, 10 to 86400 (default: the whole run)\n"
           "  --png-hops            with --png, every hop of each target in rows (default: off)\n"
           "  --voice-class         also probe the voice class along the path: one UDP probe per hop a round, "
           "marked, to the SIP port (the first of --sip-ports with --sip, else 5060), showing the DSCP each hop "
           "saw and the class's loss and delay (default: off; Linux, CAP_NET_RAW)\n"
           "  --voice-dscp NAME|N   the marking of those probes: EF, AF41, CS5, ... or 0 to 63 (default: the settings' probe_dscp, EF)\n"
           "  --engine system|native  the probe engine (default: CORVANE_PROBE_ENGINE, else the settings' "
           "probe_engine when the file names one, else native on Linux and system on Windows; native falls "
           "back to system with one line when it may not send ICMP)\n"
           "  --metrics-listen [HOST:]PORT  serve Prometheus metrics; a bare port on 127.0.0.1 (default: "
           "none)\n"
           "  --metrics-buckets MS,...  the reply-time histogram's bounds (default: from 0.1 ms growing by "
           "1.4 up to 450 ms, then 900 ms)\n"
           "  --metrics-histograms all|key-hops  reply-time histograms for every hop, or only for each "
           "target's destination and alert hop (default: all)\n"
           "  --web.config.file FILE  TLS and basic authentication of the metrics (default: none)\n"
           "  --settings FILE       the settings file, which must exist (default: the user's)\n"
           "  --history FILE        the history database (default: corvane_history.db beside the settings "
           "file)\n"
           "  --no-history          keep no history on disk (default: off)\n"
           "  --confirm-downstream  alert before the destination only when the loss carries on (default: the "
           "settings' alert_confirm_downstream, off)\n"
           "  --no-live             lines as in a pipe instead of the live table at a terminal (default: "
           "off)\n"
           "An alert can fire at the earliest once the alert hop's window holds half its size in samples (at "
           "least 5: 30 for --window 60, 30 s at --interval 1) and K evaluations, one a second, have been "
           "made, N of them breaches.\n"
           "Exit status: 0 ran until its duration ended or it was stopped; 1 the metrics could not be served "
           "or the picture could not be written; 2 bad arguments (also an alert hop not on a target's path, "
           "an unusable --settings file, or --network Voice or Internet without a local address in the "
           "settings); 3 a target was never traced (standard error names it after \"Never traced:\").\n";
}

const Registration reg{
    {"monitor",
     "TARGET... [--alert-hop N|last] [--threshold PCT] [--window N] [--interval S] [--hyst N/K] [--cooldown "
     "S] [--alert-p95 MS] [--alert-jitter MS] [--alert-mos SCORE] "
     "[--sip SERVER --sip-ports 5060,5061 --sip-proto UDP|TCP|TLS|Both] [--sip-register USER --sip-password-file F] "
     "[--sip-call URI] [--voice-class [--voice-dscp EF]] [--stream HOST[:PORT] --stream-codec g711|g729|opus --stream-dscp EF] [--network Auto|Voice|Internet] [--family 4|6|auto] "
     "[--duration S] [--png FILE [--png-span S] [--png-hops]] [--engine system|native] "
     "[--metrics-listen [HOST:]PORT] [--metrics-buckets MS,...] [--metrics-histograms all|key-hops] "
     "[--web.config.file FILE] [--retrace S] "
     "[--settings FILE] "
     "[--history FILE|--no-history] [--confirm-downstream] [--no-live]",
     "Watch targets as the window does: discover, probe, analyse and alert on the alert hop (--alert-hop; "
     "by default the last hop, the destination); print the history; "
     "with --png, write the timeline of every target's alert hop over the run (--png-span: the last S seconds) "
     "at the end (--png-hops: every hop of each target, one row each). Re-traces every --retrace "
     "seconds (300; 0: never) and at once when a destination starts losing; a target that cannot be "
     "traced is tried again. Exit 3 when a target was never traced. --confirm-downstream: alert on a hop "
     "before the destination only when its loss carries on to the destination. At a terminal the targets "
     "show as a live table (--no-live: lines as in a pipe). Every round is kept in the history database "
     "(--history FILE; by default corvane_history.db beside the settings file; --no-history: none), "
     "which corvane-cli history export reads.",
     cmd_monitor, monitor_options()}};

} // namespace
} // namespace corvane::cli
