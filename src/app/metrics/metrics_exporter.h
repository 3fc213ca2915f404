// The session's figures as Prometheus metric families (prometheus-cpp): the latest published
// snapshot of the targets, hops and SIP probes, the reply-time histograms fed by every round of
// the hop monitors, and the build.
//
// One moment per scrape: a round's reply time waits in its sink until a snapshot counts it. A
// hop's histogram holds exactly the replies of its monitor's received counter in the snapshot
// served, so corvane_hop_probes_received_total and corvane_hop_rtt_seconds_count agree.
//
// Thread-safe: publish() (the session's thread), the round sinks (monitor threads) and
// Collect() and rendering() (the HTTP server's threads) each hold the exporter's lock only to
// swap or copy pointers; a slow scrape never delays a tick or a round. The text is rendered by
// the first scrape after a publish and served as is to the scrapes until the next.
#pragma once

#include "app/metrics/metrics_endpoint.h"
#include "core/session/metrics_sink.h"
#include "core/probing/hop_monitor.h"

#include <prometheus/collectable.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

// Upper bounds of the reply-time buckets in seconds: from 0.1 ms growing by 1.4 (to three
// significant digits) up to half of `timeout_ms`, then `timeout_ms` itself, where no reply comes
// later (0.1 ms ... 450 ms, 900 ms: 26 bounds and +Inf).
prometheus::Histogram::BucketBoundaries rtt_buckets(int timeout_ms = HOP_ROUND_TIMEOUT_MS);

// How long a SIP round waits for its answer, where the SIP reply-time buckets end.
inline constexpr int SIP_ROUND_TIMEOUT_MS = 1500;

// One hop of one target: the label set of its reply-time histogram.
struct HopSeries {
    std::string target;
    int hop = 0;
    std::string ip;
    friend auto operator<=>(const HopSeries&, const HopSeries&) = default;
};

// One SIP probe of one target.
struct SipSeries {
    std::string target;
    std::string server;
    int port = 0;
    std::string proto;
    friend auto operator<=>(const SipSeries&, const SipSeries&) = default;
};

// One rendering of the exposition text, and the same gzip-compressed, made once on first use.
class MetricsRendering {
public:
    explicit MetricsRendering(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    // Empty where this build cannot compress (gzip_available()).
    const std::string& gzip() const;

private:
    friend class MetricsExporter;
    std::string text_; // const once shared
    mutable std::once_flag compressed_;
    mutable std::string gzip_;
};

class RttSeries;

class MetricsExporter final : public MetricsSink, public prometheus::Collectable {
public:
    // `buckets` empty: rtt_buckets() for the hops and rtt_buckets(SIP_ROUND_TIMEOUT_MS) for SIP;
    // otherwise these bounds for both.
    explicit MetricsExporter(std::string version = CORVANE_VERSION,
                             prometheus::Histogram::BucketBoundaries buckets = {},
                             std::string revision = CORVANE_REVISION,
                             MetricsHistograms scope = MetricsHistograms::all);

    // Replaces the snapshot and drops the histograms of hops and probes that no longer run.
    void publish(std::shared_ptr<const MetricsSnapshot> snapshot) override;
    // Feeds the reply times of the hop's (the probe's) rounds into its histogram.
    std::shared_ptr<RoundSink> hop_round_sink(const std::string& key, const HopInfo& hop) override;
    std::shared_ptr<RoundSink> sip_round_sink(const std::string& key, const std::string& server, int port,
                                              const std::string& proto) override;

    std::vector<prometheus::MetricFamily> Collect() const override;

    // The text of GET /metrics (these families, then process_families()) for the latest snapshot:
    // rendered once per publish, by the first caller after it.
    std::shared_ptr<const MetricsRendering> rendering() const;

private:
    // The families in the exposition's order, handed to `out` series by series.
    template <class Out>
    void emit(Out& out) const;

    const std::string version_;
    const std::string revision_;
    const std::shared_ptr<const std::vector<double>> buckets_;
    const std::shared_ptr<const std::vector<double>> sip_buckets_;
    const MetricsHistograms scope_;
    mutable std::mutex mutex_;
    std::shared_ptr<const MetricsSnapshot> snapshot_;           // guarded by mutex_
    std::uint64_t published_ = 0;                               // publishes so far; guarded by mutex_
    std::map<HopSeries, std::shared_ptr<RttSeries>> rtt_;       // guarded by mutex_
    std::map<SipSeries, std::shared_ptr<RttSeries>> sip_rtt_;   // guarded by mutex_
    // The series above as a list, made by the first rendering after they changed.
    using HopSeriesList = std::vector<std::pair<HopSeries, std::shared_ptr<RttSeries>>>;
    using SipSeriesList = std::vector<std::pair<SipSeries, std::shared_ptr<RttSeries>>>;
    mutable std::shared_ptr<const HopSeriesList> hop_list_; // guarded by mutex_
    mutable std::shared_ptr<const SipSeriesList> sip_list_; // guarded by mutex_
    mutable std::mutex render_mutex_; // one rendering at a time; held across it
    mutable std::shared_ptr<const MetricsRendering> rendered_; // guarded by render_mutex_
    struct Spare {
        std::mutex mutex;
        std::string text; // guarded by mutex
    };
    const std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
    mutable std::uint64_t rendered_for_ = 0;                   // guarded by render_mutex_
    mutable std::vector<std::string> bodies_; // each family's series as text; guarded by render_mutex_
};

// Whether this build compresses the exposition (zlib); plain text is served where it does not.
bool gzip_available();
// `text` as one gzip member (RFC 1952); empty where gzip_available() is false.
std::string gzip_compress(const std::string& text);

// The process's own families (process_cpu_seconds_total ...); none where they cannot be read.
std::vector<prometheus::MetricFamily> process_families();

// The text that GET /metrics answers for `families`.
std::string exposition_text(const std::vector<prometheus::MetricFamily>& families);

} // namespace corvane
