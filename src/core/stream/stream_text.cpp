#include "core/stream/stream_text.h"

#include "core/probing/quoted_header.h"

#include <cmath>
#include <cstdio>

namespace corvane {
namespace {

std::string fixed(double v, int decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Class selector 0 by its name in the marking texts, as routers' configurations call it.
std::string marking_name(int dscp) {
    return dscp == 0 ? "CS0" : dscp_name(dscp);
}

} // namespace

std::string stream_marking_text(const StreamOptions& o, const StreamFigures& f) {
    std::string out;
    const auto way = [&](const char* how, const std::optional<int>& arrived) {
        if (!arrived || *arrived == o.dscp)
            return;
        if (!out.empty())
            out += "; ";
        out += std::string("Voice stream ") + how + " " + o.reflector.text() + ": sent " + marking_name(o.dscp) +
               ", arrived " + marking_name(*arrived);
    };
    way("to", f.forward.dscp);
    way("from", f.reverse.dscp);
    return out;
}

std::string stream_marking_restored_text(const StreamOptions& o) {
    return "Voice stream to " + o.reflector.text() + ": marking " + marking_name(o.dscp) + " arrives again";
}

std::vector<std::vector<std::string>> stream_view_rows(const StreamFigures& f) {
    std::vector<std::vector<std::string>> rows;
    const auto row = [&](const char* name, const DirectionFigures& d) {
        rows.push_back({name, fixed(d.loss_pc, 1), fixed(d.jitter_ms, 2),
                        d.delay_ms ? fixed(*d.delay_ms, 2) : std::string("-"),
                        d.quality ? fixed(d.quality->mos, 2) : std::string("-"),
                        d.dscp ? marking_name(*d.dscp) : std::string("-")});
    };
    row("forward", f.forward);
    row("reverse", f.reverse);
    return rows;
}

std::string stream_summary_line(const StreamOptions& o, const StreamFigures& f) {
    std::string s = "Voice stream to " + o.reflector.text() + " (" + o.profile.label + ", " +
                    fixed(1.0 / o.profile.interval_seconds, 0) + " packets/s): sent " + std::to_string(f.sent) +
                    ", answered " + std::to_string(f.answered);
    if (f.rtt_avg_ms)
        s += ", round trip " + fixed(*f.rtt_avg_ms, 1) + " ms (max " + fixed(f.rtt_max_ms.value_or(0.0), 1) + " ms)";
    if (f.arrival_ttl)
        s += ", arrived with TTL " + std::to_string(*f.arrival_ttl);
    s += f.synchronised ? ", clocks synchronised" : ", clocks not synchronised";
    return s;
}

std::string stream_table_text(const StreamFigures& f, int sent_dscp) {
    std::string out;
    for (std::size_t i = 0; i < STREAM_TABLE_COLUMNS.size(); ++i)
        out += std::string(i ? "\t" : "") + std::string(STREAM_TABLE_COLUMNS[i]);
    out += "\n";
    const auto row = [&](const char* name, const DirectionFigures& d) {
        out += name;
        out += "\t" + fixed(d.loss_pc, 1);
        out += "\t" + std::to_string(d.lost);
        out += "\t" + std::to_string(d.duplicates);
        out += "\t" + std::to_string(d.reordered);
        out += "\t" + fixed(d.jitter_ms, 2);
        out += "\t" + (d.delay_ms ? fixed(*d.delay_ms, 2) : std::string("-"));
        out += "\t" + (d.quality ? fixed(d.quality->mos, 2) : std::string("-"));
        out += "\t" + (d.quality ? fixed(d.quality->r_factor, 1) : std::string("-"));
        out += "\t" + fixed(d.burst_ratio, 2);
        out += "\t" + std::to_string(d.discarded);
        out += "\t" + (d.dscp ? marking_name(*d.dscp) : std::string("-"));
        out += "\n";
    };
    row("forward", f.forward);
    row("reverse", f.reverse);
    (void)sent_dscp;
    return out;
}

} // namespace corvane
