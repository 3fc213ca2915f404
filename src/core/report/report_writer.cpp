#include "core/report/report_writer.h"

#include "core/platform/clock.h"
#include "core/platform/file_replace.h"
#include "core/report/incidents.h"

#include <algorithm>

namespace corvane {

std::vector<PlotRow> report_rows(const ReportData& d, const std::string& db_path) {
    struct Series {
        int hop;
        std::string name, title;
    };
    std::vector<Series> series;
    const auto title = [](int hop, const std::string& ip, const std::string& name) {
        std::string t = "#";
        t += std::to_string(hop) + "  " + ip;
        if (!name.empty())
            t += "  " + name;
        return t;
    };
    if (d.path)
        for (const PathHop& h : d.path->hops)
            series.push_back({h.hop, hop_series(h.ip), title(h.hop, h.ip, h.name)});
    else
        for (const HopFigures& f : d.hops)
            series.push_back({f.hop, hop_series(f.ip), title(f.hop, f.ip, "")});
    for (const HopFigures& f : d.sips)
        series.push_back({0, f.ip, f.ip});
    std::vector<std::int64_t> routes;
    for (const HistoryEvent& e : d.events)
        if (e.kind == "route")
            routes.push_back(e.second);
    std::vector<PlotRow> rows;
    for (const Series& s : series) {
        PlotRow row;
        row.title = s.title;
        row.hop = s.hop;
        if (auto range = read_timeline_range(db_path, {d.key, d.host, s.name, s.hop}, d.from, d.to))
            row.range = std::move(*range);
        for (const HistoryEvent& e : d.events)
            if ((e.kind == "alert" || e.kind == "resolved") && e.name == s.name)
                (e.kind == "alert" ? row.alerts : row.resolved).push_back(e.second);
        row.routes = routes;
        rows.push_back(std::move(row));
    }
    return rows;
}

ReportSpan report_span(const ReportData& d, const std::vector<PlotRow>& rows) {
    // The picture spans what was recorded within the range (a day asked for, a run of minutes
    // held: the minutes fill the width), with a little room on either side.
    std::optional<std::int64_t> first, last;
    auto seen = [&](std::int64_t t) {
        first = first ? std::min(*first, t) : t;
        last = last ? std::max(*last, t) : t;
    };
    for (const PlotRow& r : rows)
        for (std::size_t i = 0; i < r.range.seconds.size(); ++i)
            if (r.range.seconds[i].rounds() > 0)
                seen(r.range.first + static_cast<std::int64_t>(i));
    for (const HistoryEvent& e : d.events)
        seen(e.second);
    if (!first)
        return {d.from, d.to};
    const std::int64_t pad = std::max<std::int64_t>(2, (*last - *first) / 50);
    std::int64_t from = std::max(d.from, *first - pad), to = std::min(d.to, *last + 1 + pad);
    // At least half a minute, as far as the range allows.
    if (to - from < 30) {
        to = std::min(d.to, from + 30);
        from = std::max(d.from, to - 30);
    }
    return {from, to};
}

std::optional<std::string> write_report_html(const std::string& db_path, const std::string& target,
                                             std::int64_t from, std::int64_t to,
                                             const std::string& out_path) {
    std::string error;
    auto data = read_report_data(db_path, target, from, to, &error);
    if (!data)
        return error;
    if (data->key.empty())
        return "nothing recorded for " + target + " in " + db_path;
    data->made = epoch_second(system_wall_clock().now());
    // The rounds a minute before the range too: an alert fires once its loss has lasted a while.
    const HistoryRead rounds = read_history(db_path, target, from - 60, to);
    if (!rounds.error.empty())
        return rounds.error;
    const std::vector<Incident> incidents = build_incidents(*data, rounds.rows, std::min(to, data->made));
    const std::vector<PlotRow> rows = report_rows(*data, db_path);
    const ReportSpan span = report_span(*data, rows);
    const std::string html =
        report_html(*data, timeline_rows_svg(data->key, rows, span.from, span.to), incidents);
    if (auto failed = replace_file(out_path, html))
        return *failed;
    return std::nullopt;
}

} // namespace corvane
