// The timeline picture: reply time over time as a per-column minimum–maximum band with the mean
// line, red bars for lost rounds (height = share of the column's rounds lost) and a marker at each
// alert; either strips of their own or every hop of a path stacked in compact rows. One renderer
// for the window's pane, its "Save Image…", `corvane-cli monitor --png` and the report.
// QtGui only (QPainter on any paint device, QImage offscreen); no widgets. Pure functions of their
// arguments: safe on any thread that has a QGuiApplication.
#pragma once

#include "core/history/sample_history.h"
#include "core/probing/hop_info.h"
#include "core/report/timeline_svg.h"

#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QPainter;

namespace corvane {

// The report's colours (core/report/timeline_svg.h), so that the window's picture and the
// report's of one run look alike.
inline QColor timeline_color(PlotColor c) { return QColor(c.r, c.g, c.b); }
inline const QColor TIMELINE_LOSS_COLOR = timeline_color(PLOT_LOSS_COLOR);
inline const QColor TIMELINE_ALERT_COLOR = timeline_color(PLOT_ALERT_COLOR);
inline const QColor TIMELINE_RESOLVED_COLOR = timeline_color(PLOT_RESOLVED_COLOR);
inline const QColor TIMELINE_ROUTE_COLOR = timeline_color(PLOT_ROUTE_COLOR);
inline const QColor TIMELINE_MEAN_COLOR = timeline_color(PLOT_MEAN_COLOR);
inline const QColor TIMELINE_BAND_COLOR = timeline_color(PLOT_BAND_COLOR);

// The shown time range, seconds since the epoch [from, to), and the reply-time axis.
struct TimelineView {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::optional<double> y_max_ms; // none: from the data
};

// One strip: a series copied over the view's range, and its alert moments.
struct TimelineStrip {
    QString title;
    SeriesRange range;
    std::vector<std::int64_t> alerts;   // seconds since the epoch
    std::vector<std::int64_t> resolved; // ends of alert episodes, seconds since the epoch
    std::vector<RouteMark> routes;      // the target's route changes
};

// A strip of a target's series (at hop number `hop`, 0 for a SIP probe) over the view's range,
// with the series' alerts and their ends in that range.
TimelineStrip timeline_strip(const SampleHistory& history, const std::string& target, int hop,
                             const std::string& series, const QString& title, const TimelineView& view);
// Strip titles: "{target} — Hop #{hop}  {ip}  {name}" and "{target} — {series}".
QString timeline_hop_title(const std::string& target, const HopInfo& hop);
QString timeline_series_title(const std::string& target, const std::string& series);
// A row title of the "all hops" view, whose picture names the target: "#{hop}  {ip}  {name}".
QString timeline_hop_row_title(const HopInfo& hop);
// A row title cut to `width` pixels: the name loses its end; an address too long for the room (a
// long IPv6 one) loses its middle, so that its start and its end stay in sight.
QString timeline_row_label(const QFontMetrics& fm, const QString& title, int width);
// Every hop of a path as rows of the "all hops" view.
std::vector<TimelineStrip> timeline_path_strips(const SampleHistory& history, const std::string& target,
                                                const std::vector<HopInfo>& hops, const TimelineView& view);

// What one pixel column holds, and the view's range cut into `width` columns, each with the rounds
// that cover it: the report's columns (plot_columns), so that both pictures cut time alike.
// Everything drawn at a moment (markers, grid lines, the hover) takes its column from
// timeline_column_of: the first column whose seconds hold t (outside [0, width) when t is outside
// the view).
using TimelineColumn = PlotColumn;
inline std::vector<TimelineColumn> timeline_columns(const SeriesRange& range, const TimelineView& view, int width) {
    return plot_columns(range, view.from, view.to, width);
}
inline int timeline_column_of(const TimelineView& view, int width, std::int64_t t) {
    return plot_column_of(view.from, view.to, width, t);
}

// The area of `rect` in which the strip plots its columns (the rest holds title and axes).
QRect timeline_plot_area(const QRect& rect);

// Draws one strip into `rect`.
void draw_timeline_strip(QPainter& p, const QRect& rect, const TimelineStrip& strip,
                         const TimelineView& view);

// The line the pane's tooltip shows for a column: its time, min/avg/max reply time and loss.
QString timeline_column_text(const TimelineColumn& c);

// The route changes within `px` pixels of column `x` of a strip's plot area, one line each.
QString timeline_route_text(const TimelineStrip& strip, const TimelineView& view, const QRect& plot, int x,
                            int px = 3);

// The key to the colours, in one line of `rect`.
void draw_timeline_legend(QPainter& p, const QRect& rect);

// Height of one strip in a picture.
inline constexpr int TIMELINE_STRIP_HEIGHT = 180;

// Where strip i lies in a picture of that width.
QRect timeline_image_strip_rect(int i, int width);

// A picture: a heading with the time range, the strips stacked, and the legend.
QImage timeline_image(const QString& heading, const std::vector<TimelineStrip>& strips,
                      const TimelineView& view, int width);

// The "all hops" view: one row per strip (the target's hops in path order), stacked as path tools
// show them, sharing one time axis and one reply-time scale; each row's label gives the hop and
// its loss over the view. Drawn by the pane, its "Save Image…", `corvane-cli monitor --png-view
// hops` and the report.
inline constexpr int TIMELINE_HOP_ROW_HEIGHT = 36;
// Where row i of `rows` plots its columns within `rect`.
QRect timeline_hops_plot_area(const QRect& rect, int rows, int i);
// The height the view takes with rows of TIMELINE_HOP_ROW_HEIGHT.
int timeline_hops_height(int rows);
void draw_timeline_hops(QPainter& p, const QRect& rect, const std::vector<TimelineStrip>& strips,
                        const TimelineView& view);
// A picture: the heading with the time range, the rows and the legend.
QImage timeline_hops_image(const QString& heading, const std::vector<TimelineStrip>& strips,
                           const TimelineView& view, int width);

// Local "YYYY-MM-DD HH:MM:SS" of a second since the epoch.
QString timeline_time_text(std::int64_t second);

} // namespace corvane
