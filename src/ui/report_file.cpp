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

QImage report_image(const ReportData& d, const std::string& db_path, int width) {
    const TimelineView view{d.from, d.to, std::nullopt};
    return timeline_hops_image(QString::fromStdString(d.key.empty() ? d.target : d.key),
                               report_strips(d, db_path), view, width);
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
