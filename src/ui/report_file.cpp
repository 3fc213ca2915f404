#include "ui/report_file.h"

#include "core/platform/clock.h"
#include "core/platform/file_replace.h"

#include <QBuffer>

namespace corvane {

std::vector<TimelineStrip> report_strips(const ReportData& d, const std::string& db_path) {
    std::vector<HopInfo> hops;
    if (d.path)
        for (const PathHop& h : d.path->hops)
            hops.push_back({h.hop, h.ip, h.name});
    else
        for (const HopFigures& f : d.hops)
            hops.push_back({f.hop, f.ip, ""});
    std::vector<RouteMark> routes;
    for (const HistoryEvent& e : d.events)
        if (e.kind == "route")
            routes.push_back({e.second, e.text});
    std::vector<TimelineStrip> strips;
    for (const HopInfo& h : hops) {
        TimelineStrip s;
        s.title = timeline_hop_row_title(h);
        const HistorySeries series{d.key, d.host, hop_series(h.ip), h.hop};
        if (auto range = read_timeline_range(db_path, series, d.from, d.to))
            s.range = std::move(*range);
        for (const HistoryEvent& e : d.events)
            if ((e.kind == "alert" || e.kind == "resolved") && e.name == series.name)
                (e.kind == "alert" ? s.alerts : s.resolved).push_back(e.second);
        s.routes = routes;
        strips.push_back(std::move(s));
    }
    return strips;
}

TimelineView report_view(const ReportData& d, const std::vector<TimelineStrip>& strips) {
    // The picture spans what was recorded within the range (a day asked for, a run of minutes
    // held: the minutes fill the width), with a little room on either side.
    std::optional<std::int64_t> first, last;
    auto seen = [&](std::int64_t t) {
        first = first ? std::min(*first, t) : t;
        last = last ? std::max(*last, t) : t;
    };
    for (const TimelineStrip& s : strips)
        for (std::size_t i = 0; i < s.range.seconds.size(); ++i)
            if (s.range.seconds[i].rounds() > 0)
                seen(s.range.first + static_cast<std::int64_t>(i));
    for (const HistoryEvent& e : d.events)
        seen(e.second);
    if (!first)
        return {d.from, d.to, std::nullopt};
    const std::int64_t pad = std::max<std::int64_t>(2, (*last - *first) / 50);
    std::int64_t from = std::max(d.from, *first - pad), to = std::min(d.to, *last + 1 + pad);
    // At least half a minute, as far as the range allows.
    if (to - from < 30) {
        to = std::min(d.to, from + 30);
        from = std::max(d.from, to - 30);
    }
    return {from, to, std::nullopt};
}

QImage report_image(const ReportData& d, const std::string& db_path, int width) {
    const std::vector<TimelineStrip> strips = report_strips(d, db_path);
    return timeline_hops_image(QString::fromStdString(d.key.empty() ? d.target : d.key), strips,
                               report_view(d, strips), width);
}

std::optional<std::string> write_report_file(const std::string& db_path, const std::string& target,
                                             std::int64_t from, std::int64_t to,
                                             const std::string& out_path) {
    std::string error;
    auto data = read_report_data(db_path, target, from, to, &error);
    if (!data)
        return error;
    if (data->key.empty())
        return "nothing recorded for " + target + " in " + db_path;
    data->made = epoch_second(system_wall_clock().now());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    report_image(*data, db_path).save(&buffer, "PNG");
    const std::string html = report_html(*data, png.toStdString());
    if (auto failed = replace_file(out_path, html))
        return *failed;
    return std::nullopt;
}

} // namespace corvane
