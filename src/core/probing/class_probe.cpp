#include "core/probing/class_probe.h"

#include "core/probing/stats_text.h"
#include "core/probing/tool_dialect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBase = 12;
constexpr int kRoundTags = 4;
constexpr int kTagStep = 64;
// How long one wait for a report lasts at most, so that stop() is not kept waiting.
constexpr int kReceiveSliceMs = 100;
constexpr char kPayloadMark[] = "corvane";

std::array<std::uint8_t, 4> ipv4_bytes(const std::string& text) {
    std::array<std::uint8_t, 4> b{};
    if (const auto a = IpAddress::parse(text); a && a->is_v4())
        std::copy(a->bytes().begin(), a->bytes().end(), b.begin());
    return b;
}

std::string ipv4_of(const std::array<std::uint8_t, 16>& b) {
    return IpAddress::v4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]}).text();
}

} // namespace

ClassRounds::ClassRounds(std::string target, std::uint16_t port, std::uint16_t source_port, int dscp,
                         int max_hops)
    : target_(std::move(target)), target_bytes_(ipv4_bytes(target_)), port_(port), source_port_(source_port),
      dscp_(dscp), max_hops_(std::clamp(max_hops, 1, CLASS_PROBE_MAX_HOPS)) {}

std::vector<std::uint8_t> ClassRounds::payload(int ttl, std::int64_t round) const {
    const std::size_t size = kPayloadBase + static_cast<std::size_t>(ttl) +
                             static_cast<std::size_t>(kTagStep * (round % kRoundTags));
    std::vector<std::uint8_t> p(size, 0);
    std::copy(kPayloadMark, kPayloadMark + sizeof kPayloadMark - 1, p.begin());
    p[8] = static_cast<std::uint8_t>(ttl);
    p[9] = static_cast<std::uint8_t>(round);
    return p;
}

std::optional<int> ClassRounds::match(const PathReport& report, std::int64_t round,
                                      ClassAnswer& answer) const {
    if (report.from_error_queue) {
        // The kernel read the report: only our payload is left to name the probe by.
        const auto& p = report.bytes;
        if (p.size() < 10 || !std::equal(kPayloadMark, kPayloadMark + sizeof kPayloadMark - 1, p.begin()) ||
            p[9] != static_cast<std::uint8_t>(round) || p[8] < 1 || p[8] > max_hops_)
            return std::nullopt;
        const bool time_exceeded = report.type == ICMP4_TIME_EXCEEDED;
        const bool port_unreachable =
            report.type == ICMP4_UNREACHABLE && report.code == ICMP4_PORT_UNREACHABLE_CODE;
        answer.ttl = p[8];
        answer.from = report.from;
        answer.destination = port_unreachable && answer.from == target_;
        answer.answers = time_exceeded || port_unreachable;
        return answer.ttl;
    }
    const auto q =
        parse_icmp_quote(report.bytes.data(), report.bytes.size(), IpFamily::v4, report.with_ip_header);
    if (!q || q->protocol != 17 || !q->udp_length || q->src_port != source_port_ || q->dst_port != port_)
        return std::nullopt;
    if (!std::equal(target_bytes_.begin(), target_bytes_.end(), q->dest.begin()))
        return std::nullopt;
    if (*q->udp_length < 8 + kPayloadBase)
        return std::nullopt;
    const int v = *q->udp_length - 8 - static_cast<int>(kPayloadBase);
    const int ttl = v % kTagStep;
    if (v / kTagStep != round % kRoundTags || ttl < 1 || ttl > max_hops_)
        return std::nullopt;
    const bool time_exceeded = q->type == ICMP4_TIME_EXCEEDED;
    const bool port_unreachable = q->type == ICMP4_UNREACHABLE && q->code == ICMP4_PORT_UNREACHABLE_CODE;
    answer.ttl = ttl;
    answer.from = q->reporter ? ipv4_of(*q->reporter) : report.from;
    answer.destination = port_unreachable && answer.from == target_;
    answer.traffic_class = q->traffic_class;
    answer.quoted_ttl = q->ttl;
    answer.mpls = q->mpls;
    // Any other unreachable report ends the probe unanswered: the hop could not forward it.
    answer.answers = time_exceeded || port_unreachable;
    return ttl;
}

ClassProbe::ClassProbe(ClassProbeOptions options) : options_(std::move(options)) {}

ClassProbe::~ClassProbe() {
    stop();
}

bool ClassProbe::start() {
    if (running_.load())
        return true;
    PathSocketOptions o;
    o.target = options_.target;
    o.port = options_.port;
    o.source = options_.source;
    o.traffic_class = static_cast<std::uint8_t>(std::clamp(options_.dscp, 0, 63) << 2);
    PathSocketResult r = open_path_socket(o);
    if (!r.socket) {
        MutexLock g(mutex_);
        why_not_ = r.why_not;
        return false;
    }
    socket_ = std::move(r.socket);
    rounds_ = std::make_unique<ClassRounds>(options_.target, options_.port, socket_->source_port(),
                                            options_.dscp, options_.max_hops);
    {
        MutexLock g(mutex_);
        source_port_ = socket_->source_port();
        quotes_ = socket_->quotes_header();
        why_not_.clear();
    }
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ClassProbe::stop() {
    {
        MutexLock g(stop_mutex_);
        running_.store(false);
    }
    stop_cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ClassProbe::run() {
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.2, options_.interval)));
    const auto wait = std::chrono::milliseconds(std::max(1, options_.timeout_ms));
    auto next = Clock::now();
    for (std::int64_t round = 0; running_.load(); ++round) {
        const int hops = rounds_->max_hops();
        std::vector<ClassAnswer> answers(static_cast<std::size_t>(hops));
        std::vector<std::optional<std::int64_t>> sent(static_cast<std::size_t>(hops));
        for (int ttl = 1; ttl <= hops; ++ttl) {
            answers[ttl - 1].ttl = ttl;
            const auto p = rounds_->payload(ttl, round);
            sent[ttl - 1] = socket_->send(ttl, p.data(), p.size());
        }
        // Reports until every probe sent was answered, the destination answered every probe from
        // its hop on, or the time-out.
        const auto deadline = Clock::now() + wait;
        int open = static_cast<int>(
            std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.has_value(); }));
        std::vector<bool> done(static_cast<std::size_t>(hops), false);
        while (open > 0 && running_.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            const auto report =
                socket_->receive(static_cast<int>(std::min<std::int64_t>(left, kReceiveSliceMs)));
            if (!report)
                continue;
            ClassAnswer a;
            const auto ttl = rounds_->match(*report, round, a);
            if (!ttl || done[*ttl - 1] || !sent[*ttl - 1])
                continue;
            done[*ttl - 1] = true;
            --open;
            if (a.answers) {
                const double ms = static_cast<double>(report->received_ns - *sent[*ttl - 1]) / 1e6;
                a.rtt_ms = std::max(0.0, ms);
            }
            answers[*ttl - 1] = a;
        }
        if (!running_.load())
            break;
        add_round(answers);
        next += interval;
        MutexLock g(stop_mutex_);
        while (running_.load() && stop_cv_.wait_until(stop_mutex_, next))
            ;
    }
}

void ClassProbe::add_round(const std::vector<ClassAnswer>& answers) {
    MutexLock g(mutex_);
    ++round_count_;
    // The hops up to the first answered by the destination; later TTLs reached it too.
    std::size_t last = answers.size();
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i].destination && answers[i].rtt_ms) {
            last = i + 1;
            break;
        }
    if (hops_.size() < last)
        hops_.resize(last);
    const std::uint8_t sent_tc = static_cast<std::uint8_t>(std::clamp(options_.dscp, 0, 63) << 2);
    for (std::size_t i = 0; i < last; ++i) {
        const ClassAnswer& a = answers[i];
        HopState& h = hops_[i];
        h.last.hop = static_cast<int>(i) + 1;
        const bool ok = a.rtt_ms.has_value();
        const auto whole = ok ? sample_ms(*a.rtt_ms) : std::nullopt;
        h.window.push_back(ProbeSample{ok, whole, {}, false, whole ? a.rtt_ms : std::nullopt});
        while (h.window.size() > static_cast<std::size_t>(std::max(1, options_.window)))
            h.window.pop_front();
        ++h.sent;
        if (ok)
            ++h.recv;
        if (!ok)
            continue;
        h.last.ip = a.from;
        if (std::find(h.last.reporters.begin(), h.last.reporters.end(), a.from) == h.last.reporters.end())
            h.last.reporters.push_back(a.from);
        h.last.destination = a.destination;
        if (!a.traffic_class)
            continue;
        IcmpQuote q;
        q.traffic_class = *a.traffic_class;
        q.ttl = a.quoted_ttl;
        const MarkingSeen seen = compare_marking(q, sent_tc, static_cast<std::uint8_t>(i + 1));
        h.last.dscp = q.dscp();
        h.last.ecn = q.ecn();
        h.last.remarked = seen.dscp_changed;
        h.last.ttl_or_checksum_only = seen.ttl_or_checksum_only;
        h.last.mpls = a.mpls;
    }
}

ClassView ClassProbe::view() const {
    ClassView v;
    v.dscp = options_.dscp;
    v.port = options_.port;
    MutexLock g(mutex_);
    v.source_port = source_port_;
    v.quotes = quotes_;
    v.rounds = round_count_;
    v.why_not = why_not_;
    for (const HopState& h : hops_) {
        ClassHop hop = h.last;
        hop.stats = compute_stats(h.window, h.sent, h.recv);
        if (!v.changed_at_hop && hop.remarked)
            v.changed_at_hop = hop.hop;
        v.hops.push_back(std::move(hop));
    }
    return v;
}

std::vector<std::vector<std::string>> voice_class_rows(const ClassView& view) {
    std::vector<std::vector<std::string>> rows;
    for (const ClassHop& h : view.hops) {
        const StatsCells c = table_cells(h.stats);
        rows.push_back({std::to_string(h.hop), h.ip, h.dscp ? dscp_name(*h.dscp) : std::string(),
                        h.ecn ? std::to_string(*h.ecn) : std::string(), c.win_loss, c.avg_rtt, c.p95_rtt,
                        c.jitter, c.sent_total, c.loss_total});
    }
    return rows;
}

std::string voice_class_unavailable_text(const std::string& why_not) {
    return "Voice class not probed: " + why_not;
}

std::string marking_text(const ClassView& view) {
    const std::string sent = dscp_name(view.dscp);
    for (const ClassHop& h : view.hops) {
        if (!h.remarked)
            continue;
        if (h.dscp == 0)
            return sent + " cleared at hop " + std::to_string(h.hop);
        return sent + " changed to " + dscp_name(h.dscp.value_or(0)) + " at hop " + std::to_string(h.hop);
    }
    const bool any =
        std::any_of(view.hops.begin(), view.hops.end(), [](const ClassHop& h) { return h.dscp.has_value(); });
    if (!any)
        return {};
    const bool reached = !view.hops.empty() && view.hops.back().destination;
    if (reached)
        return sent + " kept to the destination";
    return sent + " kept to hop " + std::to_string(view.hops.back().hop);
}

std::string marking_change_detail(const ClassView& view) {
    if (!view.changed_at_hop)
        return {};
    const ClassHop& at = view.hops[static_cast<std::size_t>(*view.changed_at_hop - 1)];
    const std::string what = at.dscp == 0 ? " cleared" : " changed to " + dscp_name(at.dscp.value_or(0));
    std::string before;
    for (int i = *view.changed_at_hop - 1; i >= 1; --i) {
        const ClassHop& h = view.hops[static_cast<std::size_t>(i - 1)];
        if (!h.ip.empty()) {
            before = "hop " + std::to_string(h.hop) + " (" + h.ip + ")";
            break;
        }
    }
    const std::string after = "hop " + std::to_string(at.hop) + " (" + at.ip + ")";
    if (before.empty())
        return dscp_name(view.dscp) + what + " before " + after;
    return dscp_name(view.dscp) + what + " between " + before + " and " + after;
}

} // namespace corvane
