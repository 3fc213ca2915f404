#include "core/report/incident_report.h"

#include "core/report/incidents.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cctype>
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
        // SIP probes (hop 0) sort before the hops and are taken apart below.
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
        // A second's slot holds its mean only; a minute its least and greatest, unrounded where kept.
        const std::optional<double> lo_exact =
            r.min_exact_ms ? r.min_exact_ms
                           : (r.period == 1 ? r.mean_ms : (lo ? std::optional<double>(double(*lo)) : std::nullopt));
        const std::optional<double> hi_exact =
            r.max_exact_ms ? r.max_exact_ms
                           : (r.period == 1 ? r.mean_ms : (hi ? std::optional<double>(double(*hi)) : std::nullopt));
        if (lo_exact)
            s.f.min_exact_ms = s.f.min_exact_ms ? std::min(*s.f.min_exact_ms, *lo_exact) : *lo_exact;
        if (hi_exact)
            s.f.max_exact_ms = s.f.max_exact_ms ? std::max(*s.f.max_exact_ms, *hi_exact) : *hi_exact;
    }
    for (auto& [k, s] : sums) {
        if (s.timed)
            s.f.mean_ms = s.timed_sum / static_cast<double>(s.timed);
        (k.first == 0 ? d.sips : d.hops).push_back(s.f);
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
svg.timeline { max-width: 100%; height: auto; border: 1px solid #ccc; }
figure { margin: 0; }
table.summary td { background: #fff8f0; }
div.repeats { color: #666; font-size: 0.9em; }
td.time { white-space: nowrap; }
td.kind-alert { color: #b35900; font-weight: bold; }
td.kind-resolved { color: #2c7a2c; }
td.kind-route { color: #6a4a9a; }
)";

} // namespace

std::string markup_html(const std::string& text) {
    const std::string escaped = html_escape(text);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = escaped.find("**", at);
        const std::size_t close = open == std::string::npos ? open : escaped.find("**", open + 2);
        if (close == std::string::npos) {
            out += escaped.substr(at);
            return out;
        }
        out += escaped.substr(at, open - at) + "<strong>" + escaped.substr(open + 2, close - open - 2) +
               "</strong>";
        at = close + 2;
    }
}

std::string verdict_of(const std::string& text) {
    // A figure is a run of digits with at most one decimal point; an address (two points or more)
    // stays as it is.
    std::string out;
    const auto digit = [&](std::size_t k) {
        return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]));
    };
    for (std::size_t i = 0; i < text.size();) {
        if (!digit(i)) {
            out += text[i++];
            continue;
        }
        std::size_t end = i, points = 0;
        while (digit(end) || (end < text.size() && text[end] == '.' && digit(end + 1))) {
            points += text[end] == '.';
            ++end;
        }
        out += points <= 1 ? std::string("#") : text.substr(i, end - i);
        i = end;
    }
    return out;
}

namespace {

// Analysis texts (as opposed to alert lines and the other entries of the history) end with the
// two verdicts.
bool is_analysis_text(const HistoryEvent& e) {
    return e.kind == "analysis" && e.text.find("Voice impact: ") != std::string::npos;
}

} // namespace

std::vector<ReportEntry> report_entries(const std::vector<HistoryEvent>& events) {
    std::vector<ReportEntry> out;
    std::optional<std::size_t> shown; // the row of the last analysis text shown
    std::string verdict;
    for (const HistoryEvent& e : events) {
        if (is_analysis_text(e)) {
            std::string v = verdict_of(e.text);
            if (shown && v == verdict) {
                ++out[*shown].repeats;
                out[*shown].last = e.second;
                continue;
            }
            verdict = std::move(v);
            shown = out.size();
        }
        out.push_back({e, 0, e.second});
    }
    return out;
}

namespace {

std::string loss_pc(const HopFigures& f) {
    return fixed1(100.0 * static_cast<double>(f.lost) / static_cast<double>(f.rounds));
}

// A least or greatest time: in whole milliseconds, or with its decimal where it was measured finer.
std::string extreme_ms(const std::optional<std::int64_t>& whole, const std::optional<double>& exact) {
    if (exact && std::nearbyint(*exact) != *exact)
        return ms(exact);
    return ms(whole);
}

// The figures' cells of a hop or SIP probe: rounds, lost, loss, mean, min, max.
std::string figure_cells(const HopFigures* f) {
    if (!f || f->rounds <= 0)
        return "<td colspan=\"6\">no rounds in this range</td>";
    return "<td class=\"num\">" + std::to_string(f->rounds) + "</td><td class=\"num\">" +
           std::to_string(f->lost) + "</td><td class=\"num loss\">" + loss_pc(*f) +
           "</td><td class=\"num\">" + ms(f->mean_ms) + "</td><td class=\"num\">" +
           extreme_ms(f->min_ms, f->min_exact_ms) + "</td><td class=\"num\">" +
           extreme_ms(f->max_ms, f->max_exact_ms) + "</td>";
}

std::string hop_text(const PathHop& h) {
    std::string t = "#";
    t += std::to_string(h.hop) + " " + h.ip;
    if (!h.name.empty())
        t += " (" + h.name + ")";
    return t;
}

std::string as_text(const PathHop& h) {
    if (h.asn.empty())
        return "AS not known";
    return "AS" + h.asn + (h.org.empty() ? "" : " " + h.org);
}

// The summary at the top: what a provider reads first.
void summary(std::string& h, const ReportData& d, const std::vector<Incident>& incidents) {
    h += "<h2>Summary</h2>\n";
    int alerts = 0;
    for (const Incident& i : incidents)
        alerts += i.kind == "alert";
    if (incidents.empty()) {
        h += "<p class=\"summary\">No alert and no route change in this range.</p>\n";
    } else {
        h += "<p class=\"summary\">" + std::to_string(alerts) +
             (alerts == 1 ? " alert episode" : " alert episodes") + " and " +
             std::to_string(incidents.size() - static_cast<std::size_t>(alerts)) +
             (incidents.size() - static_cast<std::size_t>(alerts) == 1 ? " route change" : " route changes") +
             " in this range.</p>\n";
        h += "<table class=\"summary\">\n<tr><th>Began</th><th>Lasted</th><th>What</th><th>Worst loss in a "
             "minute</th><th>Loss began at</th><th>AS there</th></tr>\n";
        for (const Incident& i : incidents) {
            h += "<tr class=\"incident-" + html_escape(i.kind) + "\"><td class=\"time\">" +
                 html_escape(iso_local_time(i.start)) + "</td><td>";
            if (i.kind == "route") {
                h += "–</td><td>" + markup_html(i.text) + "</td><td colspan=\"3\"></td></tr>\n";
                continue;
            }
            h += i.end ? html_escape(duration_text(*i.end - i.start))
                       : "still going at " + html_escape(iso_local_time(d.to - 1));
            h +=
                "</td><td>Alert on " + html_escape(i.alert_hop ? hop_text(*i.alert_hop) : i.series) + "</td>";
            h += "<td class=\"num\">" +
                 (i.worst_loss_pc ? html_escape(fixed1(*i.worst_loss_pc)) + " %" : "–") + "</td>";
            if (i.loss_began)
                h += "<td>" + html_escape(hop_text(*i.loss_began)) + "</td><td>" +
                     html_escape(as_text(*i.loss_began)) + "</td>";
            else
                h += "<td>–</td><td>–</td>";
            h += "</tr>\n";
        }
        h += "</table>\n";
    }
    // The destination over the whole range.
    if (!d.hops.empty() && d.hops.back().rounds > 0) {
        const HopFigures& last = d.hops.back();
        h += "<p class=\"summary\">Destination #" + std::to_string(last.hop) + " " + html_escape(last.ip) +
             ": " + loss_pc(last) + " % of " + std::to_string(last.rounds) + " rounds lost, mean reply " +
             ms(last.mean_ms) + " ms.</p>\n";
    }
}

} // namespace

std::string report_html(const ReportData& d, const std::string& svg, const std::vector<Incident>& incidents) {
    const std::string target = d.key.empty() ? d.target : d.key;
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    h += "<title>Corvane report: " + html_escape(target) + "</title>\n";
    h += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    h += "<h1>Corvane report: " + html_escape(target) + "</h1>\n";
    summary(h, d, incidents);
    h += "<h2>Target</h2>\n<dl class=\"facts\">\n";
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
    const bool has_path = d.path && !d.path->hops.empty();
    if (has_path)
        h += "<p>As seen at " + html_escape(iso_local_time(d.path_second)) + ".</p>\n";
    else
        h += "<p>No path recorded for this range.</p>\n";
    if (has_path || !d.sips.empty()) {
        h += "<table class=\"path\">\n<tr><th>Hop</th><th>Address</th><th>Name</th><th>AS</th>"
             "<th>Organisation</th><th>Rounds</th><th>Lost</th><th>Loss %</th><th>Mean ms</th>"
             "<th>Min ms</th><th>Max ms</th></tr>\n";
        for (const PathHop& hop : has_path ? d.path->hops : std::vector<PathHop>{}) {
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
            h += figure_cells(f);
            h += "</tr>\n";
        }
        // SIP OPTIONS answers are the server's, not a hop's: rows of their own after the path, with
        // the probe (transport, server and port) as the address; lost are the unanswered requests.
        for (const HopFigures& f : d.sips)
            h += std::string(f.lost > 0 ? "<tr class=\"sip lossy\">" : "<tr class=\"sip\">") +
                 "<td>SIP</td><td colspan=\"4\">" + html_escape(f.ip) + "</td>" + figure_cells(&f) +
                 "</tr>\n";
        h += "</table>\n";
    }

    h += "<h2>Timeline</h2>\n";
    if (!svg.empty())
        h += "<figure>" + svg + "</figure>\n";
    else
        h += "<p>No picture.</p>\n";

    h += "<h2>Analysis</h2>\n";
    if (d.events.empty()) {
        h += "<p>No analysis entries in this range.</p>\n";
    } else {
        h += "<p>Each change of the analysis; entries that only moved its figures are counted in the row "
             "of the first.</p>\n";
        h += "<table class=\"analysis\">\n<tr><th>Time</th><th>Kind</th><th>Entry</th></tr>\n";
        for (const ReportEntry& r : report_entries(d.events)) {
            const HistoryEvent& e = r.event;
            std::string text = markup_html(e.text);
            if (e.kind == "alert")
                text = "Alert fired on " + html_escape(e.name);
            else if (e.kind == "resolved")
                text = "Alert over on " + html_escape(e.name);
            if (r.repeats > 0)
                text += "<div class=\"repeats\">" + std::to_string(r.repeats) +
                        (r.repeats == 1 ? " more entry" : " more entries") +
                        " with the same verdict and other figures, until " +
                        html_escape(iso_local_time(r.last)) + "</div>";
            h += "<tr><td class=\"time\">" + html_escape(iso_local_time(e.second)) +
                 "</td><td class=\"kind-" + html_escape(e.kind) + "\">" + html_escape(e.kind) + "</td><td>" +
                 text + "</td></tr>\n";
        }
        h += "</table>\n";
    }
    h += "</body>\n</html>\n";
    return h;
}

} // namespace corvane
