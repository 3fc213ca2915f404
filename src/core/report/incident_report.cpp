#include "core/report/incident_report.h"

#include "core/platform/base64.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

namespace corvane {

std::optional<ReportData> read_report_data(const std::string& path, const std::string& target,
                                           std::int64_t from, std::int64_t to, std::string* error) {
    const HistoryRead rounds = read_history(path, target, from, to);
    if (!rounds.error.empty()) {
        if (error)
            *error = rounds.error;
        return std::nullopt;
    }
    HistoryEvents ev = read_events(path, target, from, to);
    if (!ev.error.empty()) {
        if (error)
            *error = ev.error;
        return std::nullopt;
    }
    ReportData d;
    d.target = target;
    d.from = from;
    d.to = to;
    // Per hop series: rounds and lost added up, the mean weighted by the answered rounds.
    struct Sum {
        HopFigures f;
        double timed_sum = 0;
        std::int64_t timed = 0;
    };
    std::map<std::pair<int, std::string>, Sum> sums;
    for (const HistoryRow& r : rounds.rows) {
        if (d.key.empty()) {
            d.key = r.series.target;
            d.host = r.series.host;
        }
        if (r.series.hop == 0)
            continue; // a SIP probe
        Sum& s = sums[{r.series.hop, r.series.name}];
        s.f.hop = r.series.hop;
        s.f.ip = r.series.name;
        s.f.rounds += r.rounds;
        s.f.lost += r.lost;
        if (r.mean_ms) {
            const std::int64_t answered = std::max(0, r.rounds - r.lost);
            s.timed_sum += *r.mean_ms * static_cast<double>(answered);
            s.timed += answered;
        }
        const auto lo =
            r.min_ms ? r.min_ms
                     : (r.mean_ms ? std::optional<std::int64_t>(std::llround(*r.mean_ms)) : std::nullopt);
        const auto hi = r.max_ms ? r.max_ms : lo;
        if (lo)
            s.f.min_ms = s.f.min_ms ? std::min(*s.f.min_ms, *lo) : *lo;
        if (hi)
            s.f.max_ms = s.f.max_ms ? std::max(*s.f.max_ms, *hi) : *hi;
    }
    for (auto& [k, s] : sums) {
        if (s.timed)
            s.f.mean_ms = s.timed_sum / static_cast<double>(s.timed);
        d.hops.push_back(s.f);
    }
    for (HistoryEvent& e : ev.events) {
        if (d.key.empty()) {
            d.key = e.target;
            d.host = e.host;
        }
        if (e.kind == "path") {
            // The path as it stood at the end of the range: the last one seen.
            if (auto p = parse_path_event(e.text)) {
                d.path = std::move(*p);
                d.path_second = e.second;
            }
            continue;
        }
        d.events.push_back(std::move(e));
    }
    return d;
}

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

std::string fixed1(double v) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f", v);
    return out;
}

std::string ms(const std::optional<double>& v) {
    return v ? fixed1(*v) : std::string("–");
}

std::string ms(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("–");
}

const char* kStyle = R"(
body { font-family: sans-serif; margin: 24px; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 4px; }
h2 { font-size: 1.1em; margin-top: 28px; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; font-size: 0.92em; }
th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: left; vertical-align: top; }
th { background: #f0f0f0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.lossy td.loss { color: #d62728; font-weight: bold; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 16px; }
dl.facts dt { font-weight: bold; }
dl.facts dd { margin: 0; }
img.timeline { max-width: 100%; border: 1px solid #ccc; }
td.time { white-space: nowrap; }
td.kind-alert { color: #b35900; font-weight: bold; }
td.kind-resolved { color: #2c7a2c; }
td.kind-route { color: #6a4a9a; }
)";

} // namespace

std::string report_html(const ReportData& d, const std::string& png) {
    const std::string target = d.key.empty() ? d.target : d.key;
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    h += "<title>Corvane report: " + html_escape(target) + "</title>\n";
    h += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    h += "<h1>Corvane report: " + html_escape(target) + "</h1>\n";
    h += "<dl class=\"facts\">\n";
    auto fact = [&](const std::string& name, const std::string& value) {
        h += "<dt>" + html_escape(name) + "</dt><dd>" + html_escape(value) + "</dd>\n";
    };
    fact("Target", d.host.empty() ? target : d.host);
    if (!d.key.empty())
        fact("Listed as", d.key);
    if (d.path) {
        std::string net = d.path->network.empty() ? "Auto" : d.path->network;
        net += d.path->source.empty() ? " (the system's routing chooses the source address)"
                                      : " (source address " + d.path->source + ")";
        fact("Source network", net);
    } else {
        fact("Source network", "not recorded");
    }
    fact("From", iso_local_time(d.from));
    fact("To", iso_local_time(d.to));
    fact("Report made", iso_local_time(d.made));
    h += "</dl>\n";

    h += "<h2>Path</h2>\n";
    if (d.path && !d.path->hops.empty()) {
        h += "<p>As seen at " + html_escape(iso_local_time(d.path_second)) + ".</p>\n";
        h += "<table class=\"path\">\n<tr><th>Hop</th><th>Address</th><th>Name</th><th>AS</th>"
             "<th>Organisation</th><th>Rounds</th><th>Lost</th><th>Loss %</th><th>Mean ms</th>"
             "<th>Min ms</th><th>Max ms</th></tr>\n";
        for (const PathHop& hop : d.path->hops) {
            const HopFigures* f = nullptr;
            for (const HopFigures& x : d.hops)
                if (x.hop == hop.hop && x.ip == hop.ip)
                    f = &x;
            const bool lossy = f && f->lost > 0;
            h += lossy ? "<tr class=\"lossy\">" : "<tr>";
            h += "<td class=\"num\">" + std::to_string(hop.hop) + "</td><td>" + html_escape(hop.ip) +
                 "</td><td>" + html_escape(hop.name) + "</td><td>" +
                 html_escape(hop.asn.empty() ? "N/A" : "AS" + hop.asn) + "</td><td>" +
                 html_escape(hop.org.empty() ? "N/A" : hop.org) + "</td>";
            if (f && f->rounds > 0) {
                h += "<td class=\"num\">" + std::to_string(f->rounds) + "</td><td class=\"num\">" +
                     std::to_string(f->lost) + "</td><td class=\"num loss\">" +
                     fixed1(100.0 * static_cast<double>(f->lost) / static_cast<double>(f->rounds)) +
                     "</td><td class=\"num\">" + ms(f->mean_ms) + "</td><td class=\"num\">" + ms(f->min_ms) +
                     "</td><td class=\"num\">" + ms(f->max_ms) + "</td>";
            } else {
                h += "<td colspan=\"6\">no rounds in this range</td>";
            }
            h += "</tr>\n";
        }
        h += "</table>\n";
    } else {
        h += "<p>No path recorded for this range.</p>\n";
    }

    h += "<h2>Timeline</h2>\n";
    if (!png.empty())
        h += "<img class=\"timeline\" alt=\"Timeline of every hop\" src=\"data:image/png;base64," +
             base64(png) + "\">\n";
    else
        h += "<p>No picture.</p>\n";

    h += "<h2>Analysis</h2>\n";
    if (d.events.empty()) {
        h += "<p>No analysis entries in this range.</p>\n";
    } else {
        h += "<table class=\"analysis\">\n<tr><th>Time</th><th>Kind</th><th>Entry</th></tr>\n";
        for (const HistoryEvent& e : d.events) {
            std::string kind = e.kind, text = e.text;
            if (e.kind == "alert")
                text = "Alert fired on " + e.name;
            else if (e.kind == "resolved")
                text = "Alert over on " + e.name;
            h += "<tr><td class=\"time\">" + html_escape(iso_local_time(e.second)) +
                 "</td><td class=\"kind-" + html_escape(kind) + "\">" + html_escape(kind) + "</td><td>" +
                 html_escape(text) + "</td></tr>\n";
        }
        h += "</table>\n";
    }
    h += "</body>\n</html>\n";
    return h;
}

} // namespace corvane
