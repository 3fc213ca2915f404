#include "app/metrics/metrics_exporter.h"
#include "app/metrics/process_metrics.h"

#include "core/analysis/path_verdict.h"
#include "core/probing/number.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace corvane {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

MetricFamily family(std::string name, std::string help, MetricType type) {
    MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

void add(MetricFamily& f, Labels labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

// Milliseconds to seconds; absent stays absent.
std::optional<double> seconds(const std::optional<Num>& ms) {
    return ms ? std::optional<double>(as_double(*ms) / 1000.0) : std::nullopt;
}
std::optional<double> seconds(const std::optional<double>& ms) {
    return ms ? std::optional<double>(*ms / 1000.0) : std::nullopt;
}

// "200 OK" -> 200; "timeout", "no-reply" and anything without a status code -> 0.
double sip_status_code(const std::string& status) {
    int code = 0;
    const auto res = std::from_chars(status.data(), status.data() + status.size(), code);
    const bool whole = res.ptr == status.data() + status.size() || *res.ptr == ' ';
    return res.ec == std::errc() && whole && code >= 100 && code <= 699 ? code : 0;
}

void add_if(MetricFamily& f, const Labels& labels, const std::optional<double>& value) {
    if (value)
        add(f, labels, *value);
}

// The hop's AS record: the monitor's own, else the target's cache, else none.
const WhoisInfo* whois_of(const TargetView& t, const HopView& m) {
    if (m.whois)
        return m.whois.get();
    if (t.whois_cache) {
        const auto it = t.whois_cache->find(m.hop.ip);
        if (it != t.whois_cache->end())
            return &it->second;
    }
    return nullptr;
}

} // namespace

prometheus::Histogram::BucketBoundaries rtt_buckets(int timeout_ms) {
    const double last = timeout_ms / 1000.0;
    prometheus::Histogram::BucketBoundaries b;
    for (double grown = 0.0001; grown < last; grown *= 1.4) {
        // Three significant digits keep the le labels readable: 0.000196, not 0.00019599999999999997.
        char text[32];
        std::snprintf(text, sizeof text, "%.3g", grown);
        const double bound = std::strtod(text, nullptr);
        if (bound >= last)
            break;
        b.push_back(bound);
    }
    b.push_back(last);
    return b;
}

MetricsExporter::MetricsExporter(std::string version, prometheus::Histogram::BucketBoundaries buckets,
                                 std::string revision)
    : version_(std::move(version)), revision_(std::move(revision)),
      buckets_(buckets.empty() ? rtt_buckets() : buckets),
      sip_buckets_(buckets.empty() ? rtt_buckets(SIP_ROUND_TIMEOUT_MS) : buckets) {}

void MetricsExporter::publish(std::shared_ptr<const MetricsSnapshot> snapshot) {
    std::set<HopSeries> running;
    std::set<SipSeries> probing;
    for (const auto& t : snapshot->targets) {
        for (const auto& m : t.monitors)
            running.insert({t.key, m.hop.hop, m.hop.ip});
        for (const auto& p : t.sip_monitors)
            probing.insert({t.key, p.server_ip, p.port, p.proto});
    }
    std::lock_guard<std::mutex> g(mutex_);
    std::erase_if(sip_rtt_, [&](const auto& entry) { return !probing.contains(entry.first); });
    snapshot_ = std::move(snapshot);
    // A monitor that a route change renumbered keeps its reply times under its new hop number.
    for (const HopSeries& now : running) {
        if (rtt_.contains(now))
            continue;
        const auto before = std::find_if(rtt_.begin(), rtt_.end(), [&](const auto& entry) {
            return entry.first.target == now.target && entry.first.ip == now.ip && !running.contains(entry.first);
        });
        if (before == rtt_.end())
            continue;
        auto node = rtt_.extract(before);
        node.key() = now;
        rtt_.insert(std::move(node));
    }
    std::erase_if(rtt_, [&](const auto& entry) { return !running.contains(entry.first); });
}

std::shared_ptr<prometheus::Histogram> MetricsExporter::histogram(const HopSeries& series) {
    std::lock_guard<std::mutex> g(mutex_);
    auto& h = rtt_[series];
    if (!h)
        h = std::make_shared<prometheus::Histogram>(buckets_);
    return h;
}

namespace {

// Keeps its histogram alive: a monitor or probe that outlives its series feeds a histogram nobody
// reads.
class HopRttSink final : public RoundSink {
public:
    explicit HopRttSink(std::shared_ptr<prometheus::Histogram> h) : h_(std::move(h)) {}
    void add_round(WallTime, const ProbeSample& s) override {
        if (s.ok && s.rtt)
            h_->Observe(s.rtt_exact.value_or(static_cast<double>(*s.rtt)) / 1000.0);
    }

private:
    const std::shared_ptr<prometheus::Histogram> h_;
};

} // namespace

std::shared_ptr<RoundSink> MetricsExporter::hop_round_sink(const std::string& key, const HopInfo& hop) {
    return std::make_shared<HopRttSink>(histogram({key, hop.hop, hop.ip}));
}

std::shared_ptr<RoundSink> MetricsExporter::sip_round_sink(const std::string& key, const std::string& server,
                                                           int port, const std::string& proto) {
    std::lock_guard<std::mutex> g(mutex_);
    auto& h = sip_rtt_[{key, server, port, proto}];
    if (!h)
        h = std::make_shared<prometheus::Histogram>(sip_buckets_);
    return std::make_shared<HopRttSink>(h);
}

std::vector<MetricFamily> MetricsExporter::Collect() const {
    std::shared_ptr<const MetricsSnapshot> snap;
    std::vector<std::pair<HopSeries, std::shared_ptr<prometheus::Histogram>>> histograms;
    std::vector<std::pair<SipSeries, std::shared_ptr<prometheus::Histogram>>> sip_histograms;
    {
        std::lock_guard<std::mutex> g(mutex_);
        snap = snapshot_;
        histograms.assign(rtt_.begin(), rtt_.end());
        sip_histograms.assign(sip_rtt_.begin(), sip_rtt_.end());
    }

    MetricFamily build =
        family("corvane_build_info", "The program's version and source revision", MetricType::Gauge);
    add(build, {{"version", version_}, {"revision", revision_}}, 1);

    MetricFamily target_info = family(
        "corvane_target_info", "The target's host as typed and its network (value 1)", MetricType::Gauge);
    MetricFamily hop_info = family(
        "corvane_hop_info", "The hop's name and AS (value 1): join on target, hop and ip", MetricType::Gauge);
    MetricFamily hop_sent =
        family("corvane_hop_probes_sent_total", "Echo requests sent to the hop", MetricType::Counter);
    MetricFamily hop_recv = family("corvane_hop_probes_received_total", "Echo replies received from the hop",
                                   MetricType::Counter);
    MetricFamily hop_loss = family("corvane_hop_window_loss_ratio",
                                   "Share of the hop's window without a reply (0-1)", MetricType::Gauge);
    MetricFamily hop_avg = family("corvane_hop_rtt_avg_seconds", "Mean reply time over the hop's window",
                                  MetricType::Gauge);
    MetricFamily hop_p95 = family("corvane_hop_rtt_p95_seconds",
                                  "95th percentile of the reply times over the hop's window", MetricType::Gauge);
    MetricFamily hop_jitter = family("corvane_hop_jitter_seconds",
                                     "Mean difference of successive reply times over the hop's window",
                                     MetricType::Gauge);
    MetricFamily hop_rtt = family("corvane_hop_rtt_seconds", "Reply times of the hop", MetricType::Histogram);
    MetricFamily sip_sent = family("corvane_sip_probes_sent_total", "SIP OPTIONS requests sent",
                                   MetricType::Counter);
    MetricFamily sip_recv = family("corvane_sip_probes_received_total", "SIP OPTIONS requests answered",
                                   MetricType::Counter);
    MetricFamily sip_loss = family("corvane_sip_window_loss_ratio",
                                   "Share of the probe's window without a reply (0-1)", MetricType::Gauge);
    MetricFamily sip_avg = family("corvane_sip_rtt_avg_seconds", "Mean reply time over the probe's window",
                                  MetricType::Gauge);
    MetricFamily sip_p95 =
        family("corvane_sip_rtt_p95_seconds", "95th percentile of the reply times over the probe's window",
               MetricType::Gauge);
    MetricFamily sip_jitter =
        family("corvane_sip_jitter_seconds",
               "Mean difference of successive reply times over the probe's window", MetricType::Gauge);
    MetricFamily sip_rtt =
        family("corvane_sip_rtt_seconds", "Reply times of the SIP probe", MetricType::Histogram);
    MetricFamily sip_status =
        family("corvane_sip_last_status_code", "Status code of the probe's last answer (0: none, a time-out)",
               MetricType::Gauge);
    MetricFamily hop_role =
        family("corvane_hop_role",
               "What the target's alerts watch the hop as (value 1): role destination (the "
               "last hop) or alert (the alert hop)",
               MetricType::Gauge);
    MetricFamily alerts = family("corvane_alerts_total", "Alerts fired", MetricType::Counter);
    MetricFamily path_changes = family("corvane_path_changes_total", "Route changes followed",
                                       MetricType::Counter);
    MetricFamily traced = family("corvane_target_traced", "Whether the target has a path (1) or none yet (0)",
                                 MetricType::Gauge);
    MetricFamily hops = family("corvane_target_hops", "Hops on the target's path", MetricType::Gauge);
    MetricFamily held_back = family("corvane_alerts_suppressed_total",
                                    "Alerts held back because the alert hop's loss did not carry on downstream",
                                    MetricType::Counter);
    MetricFamily target_mos = family("corvane_target_mos",
                                     "Mean opinion score of a call to the target, from the destination's window "
                                     "(simplified E-model, 1-4.5)",
                                     MetricType::Gauge);
    MetricFamily target_r = family("corvane_target_r_factor",
                                   "Transmission rating R of the destination's window (simplified E-model, 0-100)",
                                   MetricType::Gauge);
    MetricFamily hop_limited = family("corvane_hop_rate_limited",
                                      "1 when the hop loses echo replies that the later hops do not (a router "
                                      "declining to answer), else 0",
                                      MetricType::Gauge);
    MetricFamily hop_path_loss = family("corvane_hop_path_loss_ratio",
                                        "Smallest window loss among the hop and every later answering hop (0-1)",
                                        MetricType::Gauge);

    static const MetricsSnapshot nothing_yet;
    const MetricsSnapshot& now = snap ? *snap : nothing_yet;
    for (const auto& t : now.targets) {
        if (t.verdict && t.verdict->mos) {
            add(target_mos, {{"target", t.key}}, t.verdict->mos->mos);
            add(target_r, {{"target", t.key}}, t.verdict->mos->r_factor);
        }
        for (const auto& m : t.monitors) {
            const Labels id{{"target", t.key}, {"hop", std::to_string(m.hop.hop)}, {"ip", m.hop.ip}};
            if (const HopVerdict* h = t.verdict ? t.verdict->path.find(m.hop.hop) : nullptr;
                h && h->hop.ip == m.hop.ip && h->has_data) {
                add(hop_limited, id, h->rate_limited ? 1 : 0);
                if (h->path_loss)
                    add(hop_path_loss, id, *h->path_loss / 100.0);
            }
            add(hop_sent, id, static_cast<double>(m.stats.sent_total));
            add(hop_recv, id, static_cast<double>(m.stats.recv_total));
            // The labels that change while the hop runs (its AS once the lookup answers) live
            // on the info series only, so the figures' series never split.
            const WhoisInfo* w = whois_of(t, m);
            Labels info = id;
            info.push_back({"name", m.hop.name});
            info.push_back({"asn", w ? w->asn : ""});
            info.push_back({"org", w ? w->org : ""});
            add(hop_info, std::move(info), 1);
            if (m.stats.win_sent > 0)
                add(hop_loss, id, m.stats.win_loss / 100.0);
            add_if(hop_avg, id, seconds(m.stats.avg_exact_ms));
            add_if(hop_p95, id, seconds(m.stats.p95_rtt));
            add_if(hop_jitter, id, seconds(m.stats.jitter_exact_ms));
        }
        // Repeated ports give probes of the same label set: the first one speaks for them.
        std::set<std::tuple<std::string, int, std::string>> seen;
        for (const auto& p : t.sip_monitors) {
            if (!seen.insert({p.server_ip, p.port, p.proto}).second)
                continue;
            const Labels id{{"target", t.key}, {"server", p.server_ip}, {"port", std::to_string(p.port)},
                            {"proto", p.proto}};
            add(sip_sent, id, static_cast<double>(p.stats.sent_total));
            add(sip_recv, id, static_cast<double>(p.stats.recv_total));
            if (p.stats.win_sent > 0)
                add(sip_loss, id, p.stats.win_loss / 100.0);
            add_if(sip_avg, id, seconds(p.stats.avg_rtt));
            add_if(sip_p95, id, seconds(p.stats.p95_rtt));
            add_if(sip_jitter, id, seconds(p.stats.jitter));
            if (!p.stats.last_status.empty())
                add(sip_status, id, sip_status_code(p.stats.last_status));
        }
        if (!t.monitors.empty()) {
            const HopInfo& last = t.monitors.back().hop;
            add(hop_role,
                {{"target", t.key},
                 {"hop", std::to_string(last.hop)},
                 {"ip", last.ip},
                 {"role", "destination"}},
                1);
        }
        for (const auto& m : t.monitors)
            if (t.alert_hop_num && *t.alert_hop_num == m.hop.hop)
                add(hop_role,
                    {{"target", t.key},
                     {"hop", std::to_string(m.hop.hop)},
                     {"ip", m.hop.ip},
                     {"role", "alert"}},
                    1);
    }
    for (const auto& t : now.targets) {
        const Labels id{{"target", t.key}};
        add(target_info, {{"target", t.key}, {"host", t.host}, {"network", t.network_choice}}, 1);
        add(path_changes, id, static_cast<double>(t.path_changes));
        add(traced, id, t.hops.empty() ? 0 : 1);
        add(hops, id, static_cast<double>(t.hops.size()));
    }
    for (const auto& a : now.alerts) {
        Labels labels{{"target", a.target}, {"kind", a.kind}};
        if (a.number > 0 && a.kind == "sip") {
            labels.push_back({"port", std::to_string(a.number)});
            labels.push_back({"proto", a.proto});
        } else if (a.number > 0) {
            labels.push_back({"hop", std::to_string(a.number)});
        }
        add(alerts, std::move(labels), static_cast<double>(a.fired));
    }
    for (const auto& a : now.held_back)
        add(held_back, {{"target", a.target}}, static_cast<double>(a.fired));
    for (const auto& [series, h] : histograms) {
        ClientMetric m = h->Collect();
        m.label = {{"target", series.target}, {"hop", std::to_string(series.hop)}, {"ip", series.ip}};
        hop_rtt.metric.push_back(std::move(m));
    }
    for (const auto& [series, h] : sip_histograms) {
        ClientMetric m = h->Collect();
        m.label = {{"target", series.target},
                   {"server", series.server},
                   {"port", std::to_string(series.port)},
                   {"proto", series.proto}};
        sip_rtt.metric.push_back(std::move(m));
    }

    return {
        std::move(build),        std::move(target_info), std::move(hop_info),    std::move(hop_sent),
        std::move(hop_recv),     std::move(hop_loss),    std::move(hop_avg),     std::move(hop_p95),
        std::move(hop_jitter),   std::move(hop_rtt),     std::move(sip_sent),    std::move(sip_recv),
        std::move(sip_loss),     std::move(sip_avg),     std::move(sip_p95),     std::move(sip_jitter),
        std::move(sip_rtt),      std::move(sip_status),  std::move(hop_role),    std::move(alerts),
        std::move(path_changes), std::move(traced),      std::move(hops),        std::move(held_back),
        std::move(target_mos),   std::move(target_r),    std::move(hop_limited), std::move(hop_path_loss)};
}

std::vector<MetricFamily> process_families() {
    const auto figures = process_figures();
    if (!figures)
        return {};
    const std::pair<MetricFamily, double> all[] = {
        {family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds",
                MetricType::Counter),
         figures->cpu_seconds},
        {family("process_resident_memory_bytes", "Resident memory size in bytes", MetricType::Gauge),
         figures->resident_bytes},
        {family("process_virtual_memory_bytes", "Virtual memory size in bytes", MetricType::Gauge),
         figures->virtual_bytes},
        {family("process_start_time_seconds", "Start time of the process since unix epoch in seconds",
                MetricType::Gauge),
         figures->start_time},
        {family("process_open_fds", "Number of open file descriptors", MetricType::Gauge), figures->open_fds},
        {family("process_max_fds", "Maximum number of open file descriptors", MetricType::Gauge),
         figures->max_fds},
    };
    std::vector<MetricFamily> out;
    for (auto [f, value] : all) {
        add(f, {}, value);
        out.push_back(std::move(f));
    }
    return out;
}

std::string exposition_text(const std::vector<MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

} // namespace corvane
