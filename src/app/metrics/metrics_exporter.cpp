#include "app/metrics/metrics_exporter.h"
#include "app/metrics/process_metrics.h"

#include "core/analysis/path_verdict.h"
#include "core/probing/class_probe.h"
#include "core/probing/number.h"


#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string_view>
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

namespace {

// The families of the exposition, in its order: Collect() makes prometheus-cpp's families of them,
// rendering() writes their text straight from the snapshot.
namespace fam {
enum : std::size_t {
    build, target_info, hop_info, hop_sent, hop_recv, hop_loss, hop_avg, hop_p95, hop_jitter, hop_rtt, sip_sent, sip_recv, sip_loss, sip_avg, sip_p95, sip_jitter, sip_rtt, sip_status, hop_role, alerts, path_changes, traced, hops, held_back, target_mos, target_r, hop_limited, hop_path_loss,
    hop_dscp, class_loss, class_avg, cleared_at,
    sip_register_seconds, sip_register_status, sip_call_setup, sip_call_loss, sip_call_mos, sip_cert_expiry,
    stream_sent, stream_lost, stream_loss, stream_jitter, stream_delay, stream_rtt, stream_mos, stream_dscp, stream_discarded,
    FAMILIES
};

} // namespace fam

struct FamilyHead {
    const char* name;
    const char* help;
    MetricType type;
    // Left out of a scrape while it has no series (the voice class, where no target probes it; the
    // voice stream, in sessions that run none), so that scrapes without it read as they always did.
    bool only_with_series = false;
};

// In the order of the exposition.
constexpr FamilyHead FAMILY_HEADS[fam::FAMILIES] = {
    {"corvane_build_info",
     "The program's version and source revision",
     MetricType::Gauge},
    {"corvane_target_info",
     "The target's host as typed and its network (value 1)",
     MetricType::Gauge},
    {"corvane_hop_info",
     "The hop's name and AS (value 1): join on target, hop and ip",
     MetricType::Gauge},
    {"corvane_hop_probes_sent_total",
     "Echo requests sent to the hop",
     MetricType::Counter},
    {"corvane_hop_probes_received_total",
     "Echo replies received from the hop",
     MetricType::Counter},
    {"corvane_hop_window_loss_ratio",
     "Share of the hop's window without a reply (0-1)",
     MetricType::Gauge},
    {"corvane_hop_rtt_avg_seconds",
     "Mean reply time over the hop's window",
     MetricType::Gauge},
    {"corvane_hop_rtt_p95_seconds",
     "95th percentile of the reply times over the hop's window",
     MetricType::Gauge},
    {"corvane_hop_jitter_seconds",
     "Mean difference of successive reply times over the hop's window",
     MetricType::Gauge},
    {"corvane_hop_rtt_seconds",
     "Reply times of the hop",
     MetricType::Histogram},
    {"corvane_sip_probes_sent_total",
     "SIP OPTIONS requests sent",
     MetricType::Counter},
    {"corvane_sip_probes_received_total",
     "SIP OPTIONS requests answered",
     MetricType::Counter},
    {"corvane_sip_window_loss_ratio",
     "Share of the probe's window without a reply (0-1)",
     MetricType::Gauge},
    {"corvane_sip_rtt_avg_seconds",
     "Mean reply time over the probe's window",
     MetricType::Gauge},
    {"corvane_sip_rtt_p95_seconds",
     "95th percentile of the reply times over the probe's window",
     MetricType::Gauge},
    {"corvane_sip_jitter_seconds",
     "Mean difference of successive reply times over the probe's window",
     MetricType::Gauge},
    {"corvane_sip_rtt_seconds",
     "Reply times of the SIP probe",
     MetricType::Histogram},
    {"corvane_sip_last_status_code",
     "Status code of the probe's last answer (0: none, a time-out)",
     MetricType::Gauge},
    {"corvane_hop_role",
     "What the target's alerts watch the hop as (value 1): role destination (the last hop) or alert (the alert hop)",
     MetricType::Gauge},
    {"corvane_alerts_total",
     "Alerts fired",
     MetricType::Counter},
    {"corvane_path_changes_total",
     "Route changes followed",
     MetricType::Counter},
    {"corvane_target_traced",
     "Whether the target has a path (1) or none yet (0)",
     MetricType::Gauge},
    {"corvane_target_hops",
     "Hops on the target's path",
     MetricType::Gauge},
    {"corvane_alerts_suppressed_total",
     "Alerts held back because the alert hop's loss did not carry on downstream",
     MetricType::Counter},
    {"corvane_target_mos",
     "Mean opinion score of a call to the target, from the destination's window (simplified E-model, 1-4.5)",
     MetricType::Gauge},
    {"corvane_target_r_factor",
     "Transmission rating R of the destination's window (simplified E-model, 0-100)",
     MetricType::Gauge},
    {"corvane_hop_rate_limited",
     "1 when the hop loses echo replies that the later hops do not (a router declining to answer), else 0",
     MetricType::Gauge},
    {"corvane_hop_path_loss_ratio",
     "Smallest window loss among the hop and every later answering hop (0-1)",
     MetricType::Gauge},
    {"corvane_hop_dscp", "The DSCP the hop quoted from the in-path probe it answered", MetricType::Gauge, true},
    {"corvane_hop_class_loss_ratio", "Window loss of the class's in-path probes to the hop (0-1)",
     MetricType::Gauge, true},
    {"corvane_hop_class_rtt_avg_seconds", "Mean reply time of the class's in-path probes over the hop's window",
     MetricType::Gauge, true},
    {"corvane_target_dscp_cleared_at_hop", "The first hop whose quote shows the marking changed (0: kept)",
     MetricType::Gauge, true},
    {"corvane_sip_register_seconds",
     "Time from the latest REGISTER to its final answer (the digest challenge included)",
     MetricType::Gauge, true},
    {"corvane_sip_register_status_code",
     "Status code of the latest registration's final answer (0: none, a time-out)",
     MetricType::Gauge, true},
    {"corvane_sip_call_setup_seconds",
     "Time from the latest test call's INVITE to its final answer",
     MetricType::Gauge, true},
    {"corvane_sip_call_media_loss_ratio",
     "Share of the latest test call's RTP that did not come back (0-1)",
     MetricType::Gauge, true},
    {"corvane_sip_call_mos",
     "Mean opinion score of the latest test call's returned media (E-model, 1-4.5)",
     MetricType::Gauge, true},
    {"corvane_sip_tls_cert_expiry_timestamp_seconds",
     "When the SIP server's TLS certificate expires, in seconds since 1970",
     MetricType::Gauge, true},
    {"corvane_stream_sent_total",
     "Voice stream test packets sent to the reflector",
     MetricType::Counter, true},
    {"corvane_stream_lost_total",
     "Voice stream packets lost, by direction (forward: to the reflector; reverse: back)",
     MetricType::Counter, true},
    {"corvane_stream_loss_ratio",
     "Share of the voice stream's packets lost over the last 60 s, by direction (0-1)",
     MetricType::Gauge, true},
    {"corvane_stream_jitter_seconds",
     "Interarrival jitter of the voice stream over the last 60 s (RFC 3550), by direction",
     MetricType::Gauge, true},
    {"corvane_stream_delay_seconds",
     "One-way delay of the voice stream over the last 60 s, by direction, when both clocks are synchronised",
     MetricType::Gauge, true},
    {"corvane_stream_rtt_seconds",
     "Round trips of the voice stream's packets (the reflector's own time left out)",
     MetricType::Histogram, true},
    {"corvane_stream_mos",
     "Mean opinion score of the voice stream over the last 60 s, by direction (E-model with its codec, 1-4.5)",
     MetricType::Gauge, true},
    {"corvane_stream_dscp",
     "DSCP the voice stream arrived with, by direction",
     MetricType::Gauge, true},
    {"corvane_stream_discarded_total",
     "Voice stream packets that came later than the de-jitter buffer allows, by direction",
     MetricType::Counter, true},
};

// A label of a series as the emitter hands it over: both texts outlive the call.
struct Label {
    std::string_view name;
    std::string_view value;
};
using LabelList = std::initializer_list<Label>;

// One histogram as of the snapshot: counts per bucket, cumulative, the last one +Inf.
struct RttFigures {
    const std::vector<double>* bounds = nullptr;
    std::vector<std::uint64_t> cumulative;
    double sum = 0.0;
};

// The decimal text of a small number, kept in a buffer of its own.
class NumberText {
public:
    explicit NumberText(std::int64_t v) : end_(std::to_chars(text_, text_ + sizeof text_, v).ptr) {}
    std::string_view view() const { return {text_, static_cast<std::size_t>(end_ - text_)}; }

private:
    char text_[24];
    char* end_;
};

// Builds prometheus-cpp's families (Collect()).
class FamilyOut {
public:
    FamilyOut() : families_(fam::FAMILIES) {
        for (std::size_t i = 0; i < fam::FAMILIES; ++i)
            families_[i] = family(FAMILY_HEADS[i].name, FAMILY_HEADS[i].help, FAMILY_HEADS[i].type);
    }
    void reserve(std::size_t f, std::size_t n) { families_[f].metric.reserve(n); }
    void value(std::size_t f, LabelList labels, double v) { add(families_[f], to_labels(labels), v); }
    // Labels that several families' series share.
    Labels prepare(LabelList labels) { return to_labels(labels); }
    void series(std::size_t f, const Labels& labels, double v) { add(families_[f], labels, v); }
    void histogram(std::size_t f, LabelList labels, const RttFigures& h) {
        ClientMetric m;
        m.label = to_labels(labels);
        m.histogram.bucket.resize(h.cumulative.size());
        for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
            m.histogram.bucket[i].cumulative_count = h.cumulative[i];
            m.histogram.bucket[i].upper_bound =
                i < h.bounds->size() ? (*h.bounds)[i] : std::numeric_limits<double>::infinity();
        }
        m.histogram.sample_count = h.cumulative.empty() ? 0 : h.cumulative.back();
        m.histogram.sample_sum = h.sum;
        families_[f].metric.push_back(std::move(m));
    }
    std::vector<MetricFamily> take() {
        std::vector<MetricFamily> out;
        for (std::size_t i = 0; i < fam::FAMILIES; ++i)
            if (!FAMILY_HEADS[i].only_with_series || !families_[i].metric.empty())
                out.push_back(std::move(families_[i]));
        return out;
    }

private:
    static Labels to_labels(LabelList labels) {
        Labels out;
        out.reserve(labels.size());
        for (const Label& l : labels)
            out.push_back({std::string(l.name), std::string(l.value)});
        return out;
    }
    std::vector<MetricFamily> families_;
};

// A value as prometheus-cpp's TextSerializer writes it: printf's %.16g, NaN as Nan, infinities as
// +Inf and -Inf.
void append_value(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("Nan");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-Inf" : "+Inf");
        return;
    }
    char text[32];
    // A whole number below 10^15 is its digits in %.16g; -0 keeps its sign there.
    if (v == std::floor(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
        out.append(text, std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(v)).ptr);
        return;
    }
    out.append(text, std::to_chars(text, text + sizeof text, v, std::chars_format::general, 16).ptr);
}

void append_integer(std::string& out, std::uint64_t v) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// A label value with \\, \" and \n escaped (a line feed as the two characters \n).
void append_escaped(std::string& out, std::string_view value) {
    if (std::none_of(value.begin(), value.end(), [](char c) { return c == '\\' || c == '"' || c == '\n'; })) {
        out.append(value);
        return;
    }
    for (const char c : value) {
        if (c == '\\' || c == '"' || c == '\n')
            out.push_back('\\');
        out.push_back(c == '\n' ? 'n' : c);
    }
}

// Writes the families' text into `text` as the text writer below writes prometheus-cpp's families,
// character for character. Each family's series go into a text of their own, kept from one
// rendering to the next, except the hops' reply-time histograms, most of the text: the families
// up to them are written out before them and they follow straight on.
class ExpositionOut {
public:
    ExpositionOut(std::string& text, std::vector<std::string>& bodies) : text_(text), bodies_(bodies) {
        bodies_.resize(fam::FAMILIES);
        for (auto& b : bodies_)
            b.clear();
    }
    void reserve(std::size_t, std::size_t) {}
    void value(std::size_t f, LabelList labels, double v) {
        std::string& out = bodies_[f];
        out.append(FAMILY_HEADS[f].name);
        if (labels.size() != 0) {
            out.push_back('{');
            append_labels(out, labels);
            out.push_back('}');
        }
        out.push_back(' ');
        append_value(out, v);
        out.push_back('\n');
    }
    // Labels that several families' series share, escaped once; good until the next prepare().
    std::string_view prepare(LabelList labels) {
        prepared_.clear();
        append_labels(prepared_, labels);
        return prepared_;
    }
    void series(std::size_t f, std::string_view labels, double v) {
        std::string& out = bodies_[f];
        out.append(FAMILY_HEADS[f].name).append(labels.empty() ? "" : "{").append(labels).append(labels.empty() ? " " : "} ");
        append_value(out, v);
        out.push_back('\n');
    }
    void histogram(std::size_t f, LabelList labels, const RttFigures& h) {
        if (f == fam::hop_rtt && written_ == 0)
            write_up_to(fam::hop_rtt + 1);
        std::string& out = f == fam::hop_rtt ? text_ : bodies_[f];
        const std::string_view name = FAMILY_HEADS[f].name;
        labels_.clear();
        append_labels(labels_, labels);
        const auto line = [&](std::string_view suffix) {
            out.append(name).append(suffix);
            if (!labels_.empty())
                out.append("{").append(labels_).append("}");
            out.push_back(' ');
        };
        line("_count");
        append_integer(out, h.cumulative.empty() ? 0 : h.cumulative.back());
        out.push_back('\n');
        line("_sum");
        append_value(out, h.sum);
        out.push_back('\n');
        head_.assign(name).append("_bucket{").append(labels_).append(labels_.empty() ? "le=\"" : ",le=\"");
        const std::vector<std::string>& le = le_texts(*h.bounds);
        // The bucket lines are most of the text: written into room made for all of them at once.
        std::size_t room = 0;
        for (std::size_t i = 0; i < h.cumulative.size(); ++i)
            room += head_.size() + le[i].size() + 21;
        if (block_.size() < room)
            block_.resize(room);
        char* at = block_.data();
        for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
            at = std::copy(head_.begin(), head_.end(), at);
            at = std::copy(le[i].begin(), le[i].end(), at);
            at = std::to_chars(at, at + 20, h.cumulative[i]).ptr;
            *at++ = '\n';
        }
        out.append(block_.data(), static_cast<std::size_t>(at - block_.data()));
    }
    // The families not written yet: their HELP and TYPE lines, then their series.
    void finish() { write_up_to(fam::FAMILIES); }


private:
    static const char* type_name(MetricType t) {
        switch (t) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Gauge:
            return "gauge";
        case MetricType::Histogram:
            return "histogram";
        default:
            return "untyped";
        }
    }
    static void append_labels(std::string& out, LabelList labels) {
        bool first = true;
        for (const Label& l : labels) {
            if (!first)
                out.push_back(',');
            first = false;
            out.append(l.name).append("=\"");
            append_escaped(out, l.value);
            out.push_back('"');
        }
    }
    // The le texts of a bucket layout with their `"} `, the last one +Inf.
    const std::vector<std::string>& le_texts(const std::vector<double>& bounds) {
        for (const auto& [of, texts] : le_)
            if (of == &bounds)
                return texts;
        std::vector<std::string> texts;
        for (const double b : bounds) {
            std::string t;
            append_value(t, b);
            texts.push_back(t + "\"} ");
        }
        texts.push_back("+Inf\"} ");
        return le_.emplace_back(&bounds, std::move(texts)).second;
    }

    void write_up_to(std::size_t end) {
        std::size_t size = 0;
        for (std::size_t f = written_; f < end; ++f)
            size += bodies_[f].size() + 200;
        // The histograms that follow are about three times the rest.
        text_.reserve(text_.size() + (written_ == 0 ? 4 * size : size));
        for (; written_ < end; ++written_) {
            const FamilyHead& head = FAMILY_HEADS[written_];
            if (head.only_with_series && bodies_[written_].empty())
                continue;
            if (*head.help)
                text_.append("# HELP ").append(head.name).append(" ").append(head.help).append("\n");
            text_.append("# TYPE ").append(head.name).append(" ").append(type_name(head.type)).append("\n");
            text_.append(bodies_[written_]);
        }
    }

    std::string& text_;
    std::size_t written_ = 0; // families written to text_
    std::vector<std::string>& bodies_;
    std::string prepared_;
    std::string block_;
    std::string labels_;
    std::string head_;
    std::vector<std::pair<const std::vector<double>*, std::vector<std::string>>> le_;
};

} // namespace

prometheus::Histogram::BucketBoundaries rtt_buckets(int timeout_ms) {
    const double last = timeout_ms / 1000.0;
    prometheus::Histogram::BucketBoundaries b;
    // Above half the time-out the grid stops: the bounds there (630 and 882 ms at 900) change no
    // estimate below it, and a path slower than that is told apart by the time-out itself.
    for (double grown = 0.0001; grown <= last / 2; grown *= 1.4) {
        // Three significant digits keep the le labels readable: 0.000196, not 0.00019599999999999997.
        char text[32];
        std::snprintf(text, sizeof text, "%.3g", grown);
        const double bound = std::strtod(text, nullptr);
        if (bound > last / 2)
            break;
        b.push_back(bound);
    }
    b.push_back(last);
    return b;
}

// A monitor's rounds on their way into its series: each reply waits here, numbered, until a
// snapshot's received counter counts it.
class RttSink final : public RoundSink {
public:
    void add_round(WallTime, const ProbeSample& s) override {
        if (!s.ok)
            return;
        // A reply without a time counts towards the received counter but into no bucket.
        const double value =
            s.rtt ? s.rtt_exact.value_or(static_cast<double>(*s.rtt)) / 1000.0 : std::nan("");
        std::lock_guard<std::mutex> g(mutex_);
        waiting_.push_back(value);
    }

    // Moves the replies up to the `upto`-th of the monitor's into `into` (every waiting one with
    // `upto` absent); false when fewer than that have arrived yet.
    template <class Into>
    bool take(std::optional<std::uint64_t> upto, Into&& into) {
        std::lock_guard<std::mutex> g(mutex_);
        std::size_t n = waiting_.size();
        if (upto)
            n = *upto > taken_ ? std::min<std::uint64_t>(n, *upto - taken_) : 0;
        for (std::size_t i = 0; i < n; ++i)
            into(waiting_[i]);
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
        taken_ += n;
        return !upto || taken_ >= *upto;
    }

private:
    std::mutex mutex_;
    std::vector<double> waiting_; // guarded by mutex_
    std::uint64_t taken_ = 0;     // replies moved on; guarded by mutex_
};

// One histogram: its counts as of the snapshot last rendered, and the sinks that feed it (a hop
// restarted gets a new monitor and sink; the earlier ones only hand over what they still hold).
class RttSeries {
public:
    explicit RttSeries(std::shared_ptr<const std::vector<double>> bounds)
        : bounds_(std::move(bounds)), counts_(bounds_->size() + 1, 0) {}

    std::shared_ptr<RttSink> new_sink(bool retire_others) {
        auto sink = std::make_shared<RttSink>();
        std::lock_guard<std::mutex> g(mutex_);
        if (retire_others)
            for (auto& s : sinks_)
                retired_.push_back(std::move(s));
        if (retire_others)
            sinks_.clear();
        sinks_.push_back(sink);
        return sink;
    }

    // Brings the counts to `received` replies of the current monitor (all waiting replies when
    // several monitors feed the series, or `received` is absent) and hands them over in `into`.
    void collect(std::optional<std::uint64_t> received, std::chrono::steady_clock::time_point wait_until,
                 RttFigures& into) {
        std::lock_guard<std::mutex> g(mutex_);
        const auto observe = [this](double seconds) {
            if (std::isnan(seconds))
                return;
            const auto at = std::lower_bound(bounds_->begin(), bounds_->end(), seconds);
            ++counts_[static_cast<std::size_t>(at - bounds_->begin())];
            sum_ += seconds;
        };
        for (const auto& s : retired_)
            s->take(std::nullopt, observe);
        retired_.clear();
        if (sinks_.size() != 1)
            received.reset();
        for (const auto& s : sinks_) {
            // The counter is read before the round reaches its sink: a reply counted a moment ago
            // may still be on its way. The wait is bounded for the whole rendering, not per series.
            while (!s->take(received, observe) && std::chrono::steady_clock::now() < wait_until)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        into.bounds = bounds_.get();
        into.cumulative.resize(counts_.size());
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i)
            into.cumulative[i] = cumulative += counts_[i];
        into.sum = sum_;
    }

private:
    const std::shared_ptr<const std::vector<double>> bounds_;
    std::mutex mutex_;
    std::vector<std::uint64_t> counts_;               // per bucket, the last one +Inf; guarded by mutex_
    double sum_ = 0.0;                                // guarded by mutex_
    std::vector<std::shared_ptr<RttSink>> sinks_;     // guarded by mutex_
    std::vector<std::shared_ptr<RttSink>> retired_;   // guarded by mutex_
};

MetricsExporter::MetricsExporter(std::string version, prometheus::Histogram::BucketBoundaries buckets,
                                 std::string revision, MetricsHistograms scope)
    : version_(std::move(version)), revision_(std::move(revision)),
      buckets_(std::make_shared<const std::vector<double>>(buckets.empty() ? rtt_buckets() : buckets)),
      sip_buckets_(std::make_shared<const std::vector<double>>(
          buckets.empty() ? rtt_buckets(SIP_ROUND_TIMEOUT_MS) : buckets)),
      scope_(scope) {}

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
    if (std::erase_if(sip_rtt_, [&](const auto& entry) { return !probing.contains(entry.first); }) > 0)
        sip_list_.reset();
    snapshot_ = std::move(snapshot);
    ++published_;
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
        hop_list_.reset();
    }
    if (std::erase_if(rtt_, [&](const auto& entry) { return !running.contains(entry.first); }) > 0)
        hop_list_.reset();
}

std::shared_ptr<RoundSink> MetricsExporter::hop_round_sink(const std::string& key, const HopInfo& hop) {
    std::lock_guard<std::mutex> g(mutex_);
    auto& series = rtt_[{key, hop.hop, hop.ip}];
    if (!series) {
        series = std::make_shared<RttSeries>(buckets_);
        hop_list_.reset();
    }
    // A hop has one monitor at a time: a new one replaces the one before.
    return series->new_sink(true);
}

std::shared_ptr<RoundSink> MetricsExporter::sip_round_sink(const std::string& key, const std::string& server,
                                                           int port, const std::string& proto) {
    std::lock_guard<std::mutex> g(mutex_);
    auto& series = sip_rtt_[{key, server, port, proto}];
    if (!series) {
        series = std::make_shared<RttSeries>(sip_buckets_);
        sip_list_.reset();
    }
    // Probes repeated on one port feed one series side by side.
    return series->new_sink(false);
}

template <class Out>
void MetricsExporter::emit(Out& out) const {
    std::shared_ptr<const MetricsSnapshot> snap;
    std::shared_ptr<const HopSeriesList> histograms;
    std::shared_ptr<const SipSeriesList> sip_histograms;
    {
        // The series are copied out once after every change of them, not once a rendering.
        std::lock_guard<std::mutex> g(mutex_);
        snap = snapshot_;
        if (!hop_list_)
            hop_list_ = std::make_shared<const HopSeriesList>(rtt_.begin(), rtt_.end());
        if (!sip_list_)
            sip_list_ = std::make_shared<const SipSeriesList>(sip_rtt_.begin(), sip_rtt_.end());
        histograms = hop_list_;
        sip_histograms = sip_list_;
    }

    out.value(fam::build, {{"version", version_}, {"revision", revision_}}, 1);

    static const MetricsSnapshot nothing_yet;
    const MetricsSnapshot& now = snap ? *snap : nothing_yet;
    // Room for every hop's series at once: a family grown one metric at a time moves them all again.
    std::size_t hop_count = 0;
    for (const auto& t : now.targets)
        hop_count += t.monitors.size();
    for (const std::size_t f : {fam::hop_info, fam::hop_sent, fam::hop_recv, fam::hop_loss, fam::hop_avg,
                                fam::hop_p95, fam::hop_jitter, fam::hop_rtt, fam::hop_limited, fam::hop_path_loss})
        out.reserve(f, hop_count);
    for (const auto& t : now.targets) {
        if (t.verdict && t.verdict->mos) {
            out.value(fam::target_mos, {{"target", t.key}}, t.verdict->mos->mos);
            out.value(fam::target_r, {{"target", t.key}}, t.verdict->mos->r_factor);
        }
        for (const auto& m : t.monitors) {
            const NumberText hop(m.hop.hop);
            const auto id = out.prepare({{"target", t.key}, {"hop", hop.view()}, {"ip", m.hop.ip}});
            if (const HopVerdict* h = t.verdict ? t.verdict->path.find(m.hop.hop) : nullptr;
                h && h->hop.ip == m.hop.ip && h->has_data) {
                out.series(fam::hop_limited, id, h->rate_limited ? 1 : 0);
                if (h->path_loss)
                    out.series(fam::hop_path_loss, id, *h->path_loss / 100.0);
            }
            out.series(fam::hop_sent, id, static_cast<double>(m.stats.sent_total));
            out.series(fam::hop_recv, id, static_cast<double>(m.stats.recv_total));
            // The labels that change while the hop runs (its AS once the lookup answers) live
            // on the info series only, so the figures' series never split.
            const WhoisInfo* w = whois_of(t, m);
            out.value(fam::hop_info,
                      {{"target", t.key},
                       {"hop", hop.view()},
                       {"ip", m.hop.ip},
                       {"name", m.hop.name},
                       {"asn", w ? std::string_view(w->asn) : std::string_view()},
                       {"org", w ? std::string_view(w->org) : std::string_view()}},
                      1);
            if (m.stats.win_sent > 0)
                out.series(fam::hop_loss, id, m.stats.win_loss / 100.0);
            if (const auto v = seconds(m.stats.avg_exact_ms))
                out.series(fam::hop_avg, id, *v);
            if (const auto v = seconds(m.stats.p95_rtt))
                out.series(fam::hop_p95, id, *v);
            if (const auto v = seconds(m.stats.jitter_exact_ms))
                out.series(fam::hop_jitter, id, *v);
        }
        // Repeated ports give probes of the same label set: the first one speaks for them.
        std::set<std::tuple<std::string, int, std::string>> seen;
        for (const auto& p : t.sip_monitors) {
            if (!seen.insert({p.server_ip, p.port, p.proto}).second)
                continue;
            if (!p.kind.empty()) {
                // A registration or a test call: families of their own, labelled by the transport.
                const NumberText service_port(p.port);
                const std::string_view transport =
                    std::string_view(p.proto).substr(0, std::string_view(p.proto).find(' '));
                const auto sid = out.prepare(
                    {{"target", t.key}, {"server", p.server_ip}, {"port", service_port.view()}, {"proto", transport}});
                if (p.figures) {
                    const SipServiceFigures& f = *p.figures;
                    if (p.kind == "register") {
                        if (f.register_seconds)
                            out.series(fam::sip_register_seconds, sid, *f.register_seconds);
                        out.series(fam::sip_register_status, sid, f.status_code.value_or(0));
                    } else {
                        if (f.call_setup_seconds)
                            out.series(fam::sip_call_setup, sid, *f.call_setup_seconds);
                        if (f.media_loss_ratio)
                            out.series(fam::sip_call_loss, sid, *f.media_loss_ratio);
                        if (f.mos)
                            out.series(fam::sip_call_mos, sid, *f.mos);
                    }
                    if (f.cert_not_after)
                        out.series(fam::sip_cert_expiry, sid, static_cast<double>(*f.cert_not_after));
                }
                continue;
            }
            const NumberText port(p.port);
            const auto id =
                out.prepare({{"target", t.key}, {"server", p.server_ip}, {"port", port.view()}, {"proto", p.proto}});
            out.series(fam::sip_sent, id, static_cast<double>(p.stats.sent_total));
            out.series(fam::sip_recv, id, static_cast<double>(p.stats.recv_total));
            if (p.stats.win_sent > 0)
                out.series(fam::sip_loss, id, p.stats.win_loss / 100.0);
            if (const auto v = seconds(p.stats.avg_rtt))
                out.series(fam::sip_avg, id, *v);
            if (const auto v = seconds(p.stats.p95_rtt))
                out.series(fam::sip_p95, id, *v);
            if (const auto v = seconds(p.stats.jitter))
                out.series(fam::sip_jitter, id, *v);
            if (!p.stats.last_status.empty())
                out.series(fam::sip_status, id, sip_status_code(p.stats.last_status));
            if (p.figures && p.figures->cert_not_after)
                out.series(fam::sip_cert_expiry, id, static_cast<double>(*p.figures->cert_not_after));
        }
        if (!t.monitors.empty()) {
            const HopInfo& last = t.monitors.back().hop;
            const NumberText hop(last.hop);
            out.value(fam::hop_role,
                      {{"target", t.key}, {"hop", hop.view()}, {"ip", last.ip}, {"role", "destination"}}, 1);
        }
        for (const auto& m : t.monitors)
            if (t.alert_hop_num && *t.alert_hop_num == m.hop.hop) {
                const NumberText hop(m.hop.hop);
                out.value(fam::hop_role, {{"target", t.key}, {"hop", hop.view()}, {"ip", m.hop.ip}, {"role", "alert"}},
                          1);
            }
    }
    for (const auto& t : now.targets) {
        const auto id = out.prepare({{"target", t.key}});
        out.value(fam::target_info, {{"target", t.key}, {"host", t.host}, {"network", t.network_choice}}, 1);
        out.series(fam::path_changes, id, static_cast<double>(t.path_changes));
        out.series(fam::traced, id, t.hops.empty() ? 0 : 1);
        out.series(fam::hops, id, static_cast<double>(t.hops.size()));
    }
    for (const auto& a : now.alerts) {
        const NumberText number(a.number);
        if (a.number > 0 && a.kind == "sip")
            out.value(fam::alerts,
                      {{"target", a.target}, {"kind", a.kind}, {"port", number.view()}, {"proto", a.proto}},
                      static_cast<double>(a.fired));
        else if (a.number > 0)
            out.value(fam::alerts, {{"target", a.target}, {"kind", a.kind}, {"hop", number.view()}},
                      static_cast<double>(a.fired));
        else
            out.value(fam::alerts, {{"target", a.target}, {"kind", a.kind}}, static_cast<double>(a.fired));
    }
    for (const auto& a : now.held_back)
        out.value(fam::held_back, {{"target", a.target}}, static_cast<double>(a.fired));
    for (const auto& t : now.targets) {
        if (!t.voice_class)
            continue;
        for (const ClassHop& h : t.voice_class->hops) {
            const NumberText hop(h.hop);
            if (h.dscp)
                out.value(fam::hop_dscp, {{"target", t.key}, {"hop", hop.view()}, {"ip", h.ip}}, *h.dscp);
            if (h.stats.win_sent > 0)
                out.value(fam::class_loss, {{"target", t.key}, {"hop", hop.view()}, {"ip", h.ip}, {"class", "voice"}},
                          h.stats.win_loss / 100.0);
            if (const auto v = seconds(h.stats.avg_exact_ms))
                out.value(fam::class_avg, {{"target", t.key}, {"hop", hop.view()}, {"ip", h.ip}, {"class", "voice"}},
                          *v);
        }
        out.value(fam::cleared_at, {{"target", t.key}}, t.voice_class->changed_at_hop.value_or(0));
    }
    for (const auto& st : now.streams) {
        const LabelList both = {{"target", st.target}, {"reflector", st.reflector}};
        out.value(fam::stream_sent, both, static_cast<double>(st.sent));
        const struct {
            const char* name;
            std::int64_t lost, discarded;
            const DirectionFigures& last;
        } ways[] = {{"forward", st.totals.forward_lost, st.totals.forward_discarded, st.last_minute.forward},
                    {"reverse", st.totals.reverse_lost, st.totals.reverse_discarded, st.last_minute.reverse}};
        for (const auto& w : ways) {
            const LabelList labels = {{"target", st.target}, {"reflector", st.reflector}, {"direction", w.name}};
            out.value(fam::stream_lost, labels, static_cast<double>(w.lost));
            out.value(fam::stream_discarded, labels, static_cast<double>(w.discarded));
            if (w.last.packets > 0) {
                out.value(fam::stream_loss, labels, w.last.loss_pc / 100.0);
                out.value(fam::stream_jitter, labels, w.last.jitter_ms / 1000.0);
            }
            if (w.last.delay_ms)
                out.value(fam::stream_delay, labels, *w.last.delay_ms / 1000.0);
            if (w.last.quality)
                out.value(fam::stream_mos, labels, w.last.quality->mos);
            if (w.last.dscp)
                out.value(fam::stream_dscp, labels, *w.last.dscp);
        }
        RttFigures rtt;
        rtt.bounds = &stream_rtt_bounds();
        std::uint64_t running = 0;
        for (const std::uint64_t n : st.totals.rtt_counts)
            rtt.cumulative.push_back(running += n);
        rtt.sum = st.totals.rtt_sum_seconds;
        out.histogram(fam::stream_rtt, both, rtt);
    }
    // The received counters of the snapshot, which the histograms are brought to; and the hops
    // that keep one with key_hops.
    // Sorted as the series are, so that one walk down both pairs them; of a hop listed twice the
    // later counter counts.
    struct Received {
        std::string_view target;
        int hop;
        std::string_view ip;
        std::uint64_t count;
        bool key;
    };
    const auto before = [](const Received& a, const Received& b) {
        return std::tie(a.target, a.hop, a.ip) < std::tie(b.target, b.hop, b.ip);
    };
    std::vector<Received> hop_received;
    hop_received.reserve(hop_count);
    std::map<SipSeries, std::uint64_t> sip_received;
    for (const auto& t : now.targets) {
        for (const auto& m : t.monitors) {
            const bool key = &m == &t.monitors.back() || (t.alert_hop_num && *t.alert_hop_num == m.hop.hop);
            hop_received.push_back(
                {t.key, m.hop.hop, m.hop.ip, static_cast<std::uint64_t>(m.stats.recv_total), key});
        }
        for (const auto& p : t.sip_monitors)
            sip_received[{t.key, p.server_ip, p.port, p.proto}] += static_cast<std::uint64_t>(p.stats.recv_total);
    }
    std::stable_sort(hop_received.begin(), hop_received.end(), before);
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    RttFigures figures;
    std::size_t at = 0;
    for (const auto& [series, h] : *histograms) {
        const Received wanted{series.target, series.hop, series.ip, 0, false};
        while (at < hop_received.size() && before(hop_received[at], wanted))
            ++at;
        // A series newer than the snapshot waits for the next one.
        if (at == hop_received.size() || before(wanted, hop_received[at]))
            continue;
        while (at + 1 < hop_received.size() && !before(wanted, hop_received[at + 1]))
            ++at;
        const Received& seen = hop_received[at];
        h->collect(seen.count, wait_until, figures);
        if (scope_ == MetricsHistograms::key_hops && !seen.key)
            continue;
        const NumberText hop(series.hop);
        out.histogram(fam::hop_rtt, {{"target", series.target}, {"hop", hop.view()}, {"ip", series.ip}}, figures);
    }
    for (const auto& [series, h] : *sip_histograms) {
        const auto seen = sip_received.find(series);
        if (seen == sip_received.end())
            continue;
        h->collect(seen->second, wait_until, figures);
        const NumberText port(series.port);
        out.histogram(fam::sip_rtt,
                      {{"target", series.target}, {"server", series.server}, {"port", port.view()}, {"proto", series.proto}},
                      figures);
    }
}

std::vector<MetricFamily> MetricsExporter::Collect() const {
    FamilyOut out;
    emit(out);
    return out.take();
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

namespace {

// The text format as prometheus-cpp's TextSerializer writes it, character for character, appended
// to one string: values as printf's %.16g, counts as integers, label values with \\, \" and \n
// escaped (a line feed as the two characters \n).
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void family(const MetricFamily& f) {
        if (!f.help.empty())
            out_.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
        out_.append("# TYPE ").append(f.name).append(" ").append(type_name(f.type)).append("\n");
        for (const auto& m : f.metric) {
            labels_.clear();
            for (const auto& l : m.label) {
                labels_.append(labels_.empty() ? "" : ",").append(l.name).append("=\"");
                append_escaped(labels_, l.value);
                labels_.append("\"");
            }
            switch (f.type) {
            case MetricType::Counter:
                line(f.name, "", m, [&] { value(m.counter.value); });
                break;
            case MetricType::Gauge:
                line(f.name, "", m, [&] { value(m.gauge.value); });
                break;
            case MetricType::Untyped:
                line(f.name, "", m, [&] { value(m.untyped.value); });
                break;
            case MetricType::Summary:
                line(f.name, "_count", m, [&] { integer(m.summary.sample_count); });
                line(f.name, "_sum", m, [&] { value(m.summary.sample_sum); });
                for (const auto& q : m.summary.quantile)
                    extra_line(f.name, "", "quantile", number(q.quantile), m, [&] { value(q.value); });
                break;
            case MetricType::Histogram: {
                const auto& h = m.histogram;
                line(f.name, "_count", m, [&] { integer(h.sample_count); });
                line(f.name, "_sum", m, [&] { value(h.sample_sum); });
                // Each bucket's line: the series' head once, then the bound's text and the count.
                head_.assign(f.name).append("_bucket{").append(labels_).append(labels_.empty() ? "le=\"" : ",le=\"");
                double last = -std::numeric_limits<double>::infinity();
                for (std::size_t i = 0; i < h.bucket.size(); ++i) {
                    out_.append(head_).append(bound(i, h.bucket[i].upper_bound));
                    integer(h.bucket[i].cumulative_count);
                    tail(m);
                    last = h.bucket[i].upper_bound;
                }
                if (last != std::numeric_limits<double>::infinity()) {
                    out_.append(head_).append("+Inf\"} ");
                    integer(h.sample_count);
                    tail(m);
                }
                break;
            }
            }
        }
    }

private:
    static const char* type_name(MetricType t) {
        switch (t) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Gauge:
            return "gauge";
        case MetricType::Summary:
            return "summary";
        case MetricType::Histogram:
            return "histogram";
        default:
            return "untyped";
        }
    }

    static std::string number(double v) {
        std::string text;
        append_value(text, v);
        return text;
    }
    void value(double v) { append_value(out_, v); }

    // The le labels of a histogram repeat for every series: formatted once for each place.
    const std::string& bound(std::size_t i, double v) {
        if (bounds_.size() <= i)
            bounds_.resize(i + 1, {std::numeric_limits<double>::quiet_NaN(), {}});
        auto& [value, text] = bounds_[i];
        if (!(value == v)) {
            value = v;
            text = number(v) + "\"} ";
        }
        return text;
    }

    void integer(std::uint64_t v) {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, v).ptr;
        out_.append(text, end);
    }

    template <class Value>
    void line(const std::string& name, const char* suffix, const ClientMetric& m, Value&& write) {
        out_.append(name).append(suffix);
        if (!labels_.empty())
            out_.append("{").append(labels_).append("}");
        out_.append(" ");
        write();
        tail(m);
    }

    template <class Value>
    void extra_line(const std::string& name, const char* suffix, const char* label, const std::string& text,
                    const ClientMetric& m, Value&& write) {
        out_.append(name).append(suffix).append("{").append(labels_);
        out_.append(labels_.empty() ? "" : ",").append(label).append("=\"").append(text).append("\"} ");
        write();
        tail(m);
    }

    void tail(const ClientMetric& m) {
        if (m.timestamp_ms != 0) {
            out_.append(" ");
            char text[24];
            out_.append(text, std::to_chars(text, text + sizeof text, m.timestamp_ms).ptr);
        }
        out_.append("\n");
    }

    std::string& out_;
    std::string labels_;
    std::string head_;
    std::vector<std::pair<double, std::string>> bounds_; // a bound and its text with `"} `, by place
};

} // namespace

static void append_exposition(std::string& out, const std::vector<MetricFamily>& families) {
    TextWriter writer(out);
    for (const auto& f : families)
        writer.family(f);
}

std::string exposition_text(const std::vector<MetricFamily>& families) {
    std::string out;
    append_exposition(out, families);
    return out;
}

const std::string& MetricsRendering::gzip() const {
    std::call_once(compressed_, [this] { gzip_ = gzip_compress(text_); });
    return gzip_;
}

std::shared_ptr<const MetricsRendering> MetricsExporter::rendering() const {
    std::lock_guard<std::mutex> r(render_mutex_);
    std::uint64_t published = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        published = published_;
    }
    if (rendered_ && rendered_for_ == published)
        return rendered_;
    // A text no longer served leaves its memory for the next: a fresh 4 MB each time costs more in
    // page faults than the writing.
    rendered_.reset();
    std::string text;
    {
        std::lock_guard<std::mutex> g(spare_->mutex);
        text = std::move(spare_->text);
    }
    text.clear();
    ExpositionOut out(text, bodies_);
    emit(out);
    out.finish();
    append_exposition(text, process_families());
    rendered_ = std::shared_ptr<const MetricsRendering>(
        new MetricsRendering(std::move(text)), [spare = spare_](const MetricsRendering* done) {
            {
                std::lock_guard<std::mutex> g(spare->mutex);
                if (spare->text.capacity() < done->text_.capacity())
                    spare->text = std::move(const_cast<MetricsRendering*>(done)->text_);
            }
            delete done;
        });
    rendered_for_ = published;
    return rendered_;
}

} // namespace corvane
