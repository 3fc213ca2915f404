// The engine of one run: the settings record, the network configurator, the watched targets in
// the order of adding, the analysis history, the alert tracker and the CSV log, and the
// once-a-second tick that analyses every target, records changes, queues the per-minute summary
// rows, runs the alert pass and appends the queued rows to the log.
//
// Threads: everything here belongs to one owning thread (the UI thread in the window, the main
// thread in the CLI), except settings_copy(), find_ifindex() and ensure_host_route(), which a
// discovery worker may call at the same time, and SessionObserver::status(), which may be called
// from such a worker and from the thread that posts the alerts' webhook messages (webhook_sender.h),
// so that a slow chat service never holds up the tick. Within a tick the targets' readings (their
// figures, verdicts and analyses) are shared out over a few helper threads while the owning thread
// waits for them (tick_pool.h); everything the tick writes or tells, it does on the owning thread.
#pragma once

#include "core/probing/path_diff.h"
#include "core/analysis/alert_tracker.h"
#include "core/history/analysis_history.h"
#include "core/history/csv_log.h"
#include "core/session/metrics_sink.h"
#include "core/probing/table_texts.h"
#include "core/history/sample_history.h"
#include "core/analysis/stat_levels.h"
#include "core/probing/target_view.h"
#include "core/enrichment/whois_cache.h"
#include "core/history/history_db.h"
#include "core/netconfig/net_configurator.h"
#include "core/platform/clock.h"
#include "core/platform/icmp.h"
#include "core/platform/mutex.h"
#include "core/platform/process.h"
#include "core/probing/target_watch.h"
#include "core/probing/tool_dialect.h"
#include "core/settings/app_settings.h"
#include "core/stream/stream_sender.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// How the session reaches the program around it.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // A new status line. May be called from a worker thread.
    virtual void status(const std::string& text) = 0;
    // An entry was added to the history of `key` (the window shows it when `key` is selected).
    virtual void history_appended(const std::string& key, const AnalysisEntry& entry) = 0;
    // An alert fired: the alarm starts (or its message is replaced).
    virtual void start_alarm(const std::string& message) = 0;
    // A pass of the tick failed; that tick ended early and its queued rows were dropped.
    virtual void tick_failed(const std::string& error) = 0;
};

// Everything the session needs from outside, replaceable by tests.
struct SessionDeps {
    std::shared_ptr<CommandRunner> runner = system_runner();
    const ToolDialect* dialect = &platform_dialect();
    const WallClock* clock = &system_wall_clock();
    const MonotonicClock* mono_clock = &system_monotonic_clock();
    // The ASN lookup of hop addresses, for the prefetch and each monitor's own lookup; empty: none.
    WhoisLookup whois_lookup = default_whois_lookup();
    // Whether an address belongs to this machine; empty: it can be bound to here.
    std::function<bool(const std::string&)> is_local_address;
    // Threads besides the session's that share out the tick's readings of the targets; empty: one
    // less than the CPUs the process may run on, at most three.
    std::optional<int> tick_helpers;
};

// A target's SIP settings as a front end read them.
struct SipEntries {
    bool enabled = false;
    std::string server_ip;
    std::vector<int> ports;
    std::string proto; // kept only when "UDP", "TCP" or "Both"
};

// How a start picks the alert hop once the target's path is known.
enum class AlertHopRule {
    keep,  // the watch's own (after `StartParams::alert_hop_if_unset`)
    exact, // `StartParams::alert_hop`, which must be on the path
    last,  // the path's last hop
};

enum class StartFailure {
    none,
    unknown_target,  // no target has the key
    unreadable,      // StartParams::unreadable
    no_path,         // nothing discovered yet
    alert_hop_not_on_path,
};

// What a start did, for the front end to render.
struct StartResult {
    StartFailure failed = StartFailure::none;
    bool running = false;      // the watch runs (also when it already did)
    bool native = false;       // its hop monitors use the native engine
    std::string fallback;      // why the native engine was asked for but not used, or ""
    std::string route_warning; // "Routes may not be added (not admin). Probing will still run." or ""
    int first_hop = 0, last_hop = 0; // the path's hop numbers, for alert_hop_not_on_path
    explicit operator bool() const { return failed == StartFailure::none; }
};

// What a front end read for a start. The steps run in the order of the fields; a field left empty
// leaves the watch's (or the session's) value as it is.
struct StartParams {
    // The alert entries, each stored as soon as it is taken: the threshold, the window (at least 5),
    // the interval (at least 0.2 s), the session's N (at least 1), K (at least N) and cooldown (at
    // least 1 s).
    std::optional<double> threshold;
    std::optional<std::int64_t> window;
    std::optional<double> interval;
    std::optional<std::int64_t> hyst_n;
    std::optional<std::int64_t> hyst_k;
    std::optional<std::int64_t> cooldown;
    // An entry after those given could not be read: they stay stored and nothing starts.
    bool unreadable = false;
    // The reply-time and voice limits; none: those of the settings at this moment.
    std::optional<double> alert_p95_ms;
    std::optional<double> alert_jitter_ms;
    std::optional<double> alert_mos;
    // Alerts on an intermediate hop only on loss that carries on downstream (also when the settings
    // say so).
    bool confirm_downstream = false;
    // The alert hop of a watch that has none (or 0), before the path is checked.
    std::optional<int> alert_hop_if_unset;
    AlertHopRule alert_hop_rule = AlertHopRule::keep;
    std::optional<int> alert_hop; // for AlertHopRule::exact
    // The network to probe from ("Auto", "Voice" or "Internet").
    std::optional<std::string> network;
    // The family a target given by name is probed over.
    std::optional<FamilyChoice> family;
    // Clears the target's analysis history first.
    bool clear_history = false;
    // With it, a Voice or Internet network with its address, gateway and interface set warns when
    // this is false: the host route may not be added.
    std::function<bool()> is_admin;
    std::optional<SipEntries> sip;
    // Starts the ASN prefetch of the path's hops.
    bool prefetch_whois = false;
    // The DSCP of the voice class's probes (and of marked echoes); none: the settings' probe_dscp.
    std::optional<int> voice_class_dscp;
    // Whether the target probes the voice class; none: the settings' voice_class.
    std::optional<bool> voice_class;
    // Called once every check has passed and the engine is chosen, just before the watch starts
    // (so that what it reports comes before what the start reports).
    std::function<void(const StartResult&)> before_start;
};

// A discovery's outcome, handed to the caller's `done` on the discovery's own thread.
struct TargetDiscovery {
    std::string key;
    std::shared_ptr<TargetWatch> watch;
    std::vector<HopInfo> hops;         // empty: the trace found nothing or failed
    std::optional<std::string> error;  // what went wrong, when the trace failed with an error
};

class MonitorSession : public WatchHost {
public:
    MonitorSession(SessionObserver& observer, AppSettings settings, SessionDeps deps = {});
    ~MonitorSession() override;

    // --- settings and the configurator
    // The settings record, as discoveries and starts read it (any thread).
    AppSettings settings_copy() const override;
    // The working copy that the tick logs, alarms and sends with (the log path, the alarm sound,
    // the webhook and e-mail, the notifications): the record as the constructor or the last
    // set_settings(…, record_and_copy) took it, with the log path of the last _ensure_csv().
    AppSettings working_settings() const;
    // The one setter: `record` replaces the record; with record_and_copy also the working copy.
    enum class SettingsScope { record, record_and_copy };
    void set_settings(const AppSettings& record, SettingsScope scope = SettingsScope::record);
    WinNetConfigurator& netcfg() { return *netcfg_; }
    std::optional<int> find_ifindex(const std::string& name) override;
    bool ensure_host_route(const std::string& dest_ip, const std::string& gateway, int if_index) override;
    void set_status(const std::string& text) override;
    bool is_local_address(const std::string& ip) override;

    // Window-wide alert parameters, set by Start.
    std::int64_t hystN = DEFAULT_HYST_N;
    std::int64_t hystK = DEFAULT_HYST_K;
    std::int64_t cooldown = DEFAULT_COOLDOWN;
    // An intermediate alert hop alerts only on loss that carries on downstream (AlertParams).
    bool alert_confirm_downstream = false;

    // --- the probe engine
    // corvane-cli --engine; none: CORVANE_PROBE_ENGINE, else the setting.
    std::optional<std::string> probe_engine_override;
    // The engine when neither of those nor the settings name one (corvane-cli monitor: native on
    // Linux; the window: the system ping).
    std::string unnamed_probe_engine = PROBE_ENGINE_SYSTEM;
    // Gives the watch the engine that its next start hands its hop monitors. The native engine is
    // opened once and shared by every target. Returns the status line saying why when native was
    // asked for but cannot run here (the watch then probes with the system ping), else "".
    std::string choose_probe_engine(TargetWatch& tw);

    // --- targets, in the order of adding
    using Target = std::pair<std::string, std::shared_ptr<TargetWatch>>;
    const std::vector<Target>& targets() const { return targets_; }
    std::shared_ptr<TargetWatch> find(const std::string& key) const;
    // Adds a watch for the typed text (surrounding white space removed) under a new key
    // "{target} [{n}]" and returns the key; empty text adds nothing and returns "".
    // With `wanted_key` (a restored target), that key unless it is in use.
    std::string add_target(const std::string& typed, const std::string& wanted_key = {});
    // The one start of a target, for every front end: stores what `p` gives, checks that the
    // target has a path, picks its alert hop, network and SIP settings, chooses its probe engine and
    // starts it. Never throws for a reason a front end shows; the result names what failed.
    StartResult start_target(const std::string& key, const StartParams& p);
    // Discovers the target's path from its network at this moment, on a thread of its own, and
    // hands the outcome to `done` on that thread (the watch is held until then). Nothing for an
    // unknown key.
    void discover_async(const std::string& key, std::function<void(TargetDiscovery)> done);
    // Stops the watch, drops it and clears its analysis and sample history.
    void remove_target(const std::string& key);
    // Every round of every monitor and probe of the run, and the alerts, on one time axis. Kept
    // across Stop and Start; remove_target drops a target's part.
    SampleHistory& sample_history() const { return *sample_history_; }
    // Keeps every round of the monitors and probes started from now on in the history database at
    // `path`, with the limits of the settings; its troubles are status lines. Without a call (or
    // with an empty path) nothing is kept on disk.
    void open_history(const std::string& path);
    const std::string& history_path() const { return history_path_; }
    // Null when no history is kept.
    HistoryStore* history_store() const { return history_.get(); }
    // Starts the ASN prefetch of a watch's hops on a background thread.
    void prefetch_whois(const std::shared_ptr<TargetWatch>& watch);

    // The time of the latest alert of any of the target's keys; none before its first.
    std::optional<WallTime> last_alert(const std::string& key) const;

    // --- analysis history
    std::string _analyze_target(const TargetWatch& tw) const;
    void _set_analysis_once_per_change(const std::string& key, const std::string& text);
    // The same for a target at hand (the tick's, which has them all and need not look each up).
    void _set_analysis_once_per_change(const std::string& key, TargetWatch& tw, const std::string& text);
    void _append_analysis_event(const std::string& key, const std::string& text);
    // A followed route change: its history entry (and log row), its mark on the timeline, and with
    // notify_route_change on a message with the old and the new path (webhook and e-mail).
    void _note_route_change(const std::string& key, const std::vector<HopInfo>& old_path, const PathDiff& diff);
    // The voice class alerts of a running target probing it: marking cleared, voice-class loss.
    // The marking of a target about to start: the voice class's DSCP from the settings, and with
    // "Mark probes" on the echoes' class (a status line where this platform cannot mark them).
    void _choose_marking(TargetWatch& tw, std::optional<int> wanted = std::nullopt,
                         std::optional<bool> voice_class = std::nullopt);
    void _evaluate_class_alerts(const std::string& key, const TargetView& view, const AlertParams& params);
    void _clear_analysis_log(const std::string& key);
    const std::vector<AnalysisEntry>& history(const std::string& key) const;

    // --- tables (cells in column order, as the hop and SIP tables show them)
    // With `levels`, also the levels of each row's winLoss% and p95RTT cells, from the same figures.
    struct RowLevels {
        Level loss = Level::none;
        Level p95 = Level::none;
        // The hop's loss is its router declining to answer, not traffic lost (path_verdict.h):
        // shown in a neutral colour, with `loss_tip` saying why.
        bool rate_limited = false;
        std::string loss_tip;
        std::string row_tip; // own loss and path loss; whether the trace reached the hop
    };
    std::vector<std::vector<std::string>> hop_rows(const TargetWatch& tw,
                                                   std::vector<RowLevels>* levels = nullptr) const;
    std::vector<std::vector<std::string>> sip_rows(const TargetWatch& tw) const;

    // --- voice streams (TargetWatch::stream_to), started with their target, stopped with it
    // The target's stream; null when it has none running.
    std::shared_ptr<StreamSender> stream_of(const std::string& key) const;
    // The "Voice stream" table: a row per direction (STREAM_VIEW_COLUMNS) over the last 60 s;
    // empty without a stream.
    std::vector<std::vector<std::string>> stream_rows(const std::string& key) const;

    // --- the log and the tick
    // Creates the log with its header when it does not exist.
    void _ensure_csv();
    // One tick: never throws; a failing pass is reported through tick_failed().
    void tick();

    // The values a pass reads from a watch at this moment.
    TargetView view_of(const std::string& key, const TargetWatch& tw) const;

    // --- metrics
    // The targets with their alert counts (icmp for each target, sip for those with probes or
    // firings): from `views` of the targets, or, when empty, from every target read now.
    MetricsSnapshot metrics_snapshot(std::vector<TargetView> views = {}) const;
    // Receives metrics_snapshot() at the end of every tick, and the rounds of the hop monitors
    // started from now on; null for none.
    void set_metrics_sink(std::shared_ptr<MetricsSink> sink) { metrics_ = std::move(sink); }

private:
    struct Impl;
    // The passes of one tick and the write of its rows; false when a pass failed. The figures
    // each target's passes read are appended to `views` when given.
    bool run_passes(std::vector<TargetView>* views);
    // Keeps a moment of a target in the history database, when one is open (the tick's thread).
    void record_event(const std::string& key, const std::string& kind, const std::string& name,
                      const std::string& text);
    // Keeps the target's path with its AS and organisation when it changed since last kept.
    void record_path(const TargetView& view);
    // Starts the target's voice stream when it has one (stopping one it had).
    void start_stream(const std::string& key, const TargetWatch& tw);

    SessionObserver& observer_;
    SessionDeps deps_;
    mutable Mutex settings_mutex_;
    AppSettings settings_ GUARDED_BY(settings_mutex_);
    AppSettings working_ GUARDED_BY(settings_mutex_);
    std::unique_ptr<WinNetConfigurator> netcfg_;
    std::vector<Target> targets_;
    const std::shared_ptr<SampleHistory> sample_history_ = std::make_shared<SampleHistory>();
    std::shared_ptr<MetricsSink> metrics_;
    std::string history_path_;
    std::unique_ptr<HistoryStore> history_;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<IcmpEngine> native_engine_; // opened by the first Start that wants it
};

} // namespace corvane
