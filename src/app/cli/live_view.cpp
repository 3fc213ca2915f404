#include "live_view.h"

#include "core/analysis/path_verdict.h"
#include "core/analysis/target_summary.h"
#include "core/platform/utf8.h"
#include "core/probing/stats_text.h"

#include <algorithm>
#include <limits>

namespace corvane::cli {

struct LiveView::Extremes final : RoundSink {
    static constexpr std::int64_t kNone = -1;
    static constexpr std::int64_t kLost = -2;
    std::atomic<std::int64_t> last{kNone};
    std::atomic<std::int64_t> best{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> worst{kNone};

    void add_round(WallTime, const ProbeSample& s) override {
        if (!s.ok || !s.rtt) {
            last = kLost;
            return;
        }
        const std::int64_t ms = *s.rtt;
        last = ms;
        for (std::int64_t b = best.load(); ms < b && !best.compare_exchange_weak(b, ms);) {
        }
        for (std::int64_t w = worst.load(); ms > w && !worst.compare_exchange_weak(w, ms);) {
        }
    }
};

void LiveView::watch(TargetWatch& tw, const std::string& key) {
    tw.on_new_hop_monitor.push_back([this, key](HopMonitor& m) {
        auto e = std::make_shared<Extremes>();
        extremes_[{key, m.hop.hop, m.hop.ip}] = e;
        m.add_round_sink(e);
    });
}

void LiveView::add_line(const std::string& line) {
    lines_.push_back(line);
    while (lines_.size() > kLinesKept)
        lines_.pop_front();
}

namespace {

std::string pad(std::string s, std::size_t width, bool right = false) {
    // Width in characters, not bytes: continuation bytes of UTF-8 take no column.
    std::size_t cols = 0;
    for (unsigned char c : s)
        cols += (c & 0xC0) != 0x80;
    if (cols >= width)
        return s + " ";
    const std::string fill(width - cols, ' ');
    return (right ? fill + s : s + fill) + " ";
}

std::string ms_text(std::int64_t v) {
    if (v == -2)
        return "*";
    if (v < 0 || v == std::numeric_limits<std::int64_t>::max())
        return "";
    return std::to_string(v);
}

} // namespace

std::string LiveView::frame(MonitorSession& session, const std::string& now_text) const {
    std::string out = "Corvane monitor  " + now_text + "  (Ctrl+C to stop)\n";
    for (const auto& [key, tw] : session.targets()) {
        const TargetView v = session.view_of(key, *tw);
        const TargetSummary s = target_summary(v);
        out += "\n" + key + "  " + s.status_text + "  MOS " + (s.mos.empty() ? "\u2014" : s.mos);
        if (!s.sip_mos.empty())
            out += "  SIP MOS " + s.sip_mos;
        out += "  loss begins at " + s.loss_begins;
        if (!s.sip.empty())
            out += "  SIP " + s.sip;
        out += "\n";
        if (!s.note.empty())
            out += "  " + s.note + "\n";
        // Room for the longest address of the path (an IPv6 one takes up to 39 characters).
        std::size_t address_width = 16;
        for (const HopInfo& hop : v.hops)
            address_width = std::max(address_width, hop.ip.size() + 1);
        out += "  " + pad("hop", 4, true) + pad("address", address_width) + pad("AS", 8) +
               pad("loss%", 6, true) + pad("last", 5, true) + pad("avg", 6, true) + pad("best", 5, true) +
               pad("worst", 5, true) + pad("p95", 6, true) + pad("jitter", 6, true) + "mark\n";
        for (const HopInfo& hop : v.hops) {
            const HopView* m = nullptr;
            for (const auto& h : v.monitors)
                if (h.hop.hop == hop.hop && h.hop.ip == hop.ip)
                    m = &h;
            std::string as;
            if (m && m->whois)
                as = m->whois->asn;
            else if (v.whois_cache)
                if (const auto it = v.whois_cache->find(hop.ip); it != v.whois_cache->end())
                    as = it->second.asn;
            StatsCells c;
            if (m)
                c = table_cells(m->stats);
            std::string last, best, worst;
            if (const auto it = extremes_.find({key, hop.hop, hop.ip}); it != extremes_.end() && m) {
                last = ms_text(it->second->last);
                best = ms_text(it->second->best);
                worst = ms_text(it->second->worst);
            }
            std::string mark;
            if (const HopVerdict* h = v.verdict ? v.verdict->path.find(hop.hop) : nullptr;
                h && h->hop.ip == hop.ip) {
                if (h->silent() && h->rate_limited)
                    mark = "no echo";
                else if (h->rate_limited)
                    mark = "rate-limited";
                if (h->p95_spike)
                    mark += std::string(mark.empty() ? "" : ", ") + "p95 spike";
            }
            if (!hop.traced)
                mark += std::string(mark.empty() ? "" : ", ") + "not reached by the trace";
            // The frame's own escapes come before it; nothing a service wrote may add one.
            out += "  " + pad(std::to_string(hop.hop), 4, true) + pad(hop.ip, address_width) +
                   pad(replace_controls(as), 8) + pad(c.win_loss, 6, true) + pad(last, 5, true) +
                   pad(c.avg_rtt, 6, true) + pad(best, 5, true) + pad(worst, 5, true) +
                   pad(c.p95_rtt, 6, true) + pad(c.jitter, 6, true) + mark + "\n";
        }
    }
    if (!lines_.empty()) {
        out += "\n";
        for (const auto& l : lines_)
            out += replace_controls(l) + "\n";
    }
    return out;
}

} // namespace corvane::cli
