#include "ui/timeline_render.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

constexpr int kLeft = 52;   // reply-time labels
constexpr int kTop = 20;    // title
constexpr int kBottom = 18; // time labels
constexpr int kRight = 10;
constexpr int kImageHeading = 26; // a picture's first line
constexpr int kHopLabel = 190;    // the hop's name and loss in the "all hops" view
constexpr int kHopsHead = 18;     // the "all hops" view's scale line

QString axis_label(double ms) {
    return QString::fromStdString(plot_axis_label(ms));
}

int x_of(std::int64_t t, const QRect& plot, const TimelineView& v) {
    return plot.left() + timeline_column_of(v, plot.width(), t);
}

} // namespace

QString timeline_row_label(const QFontMetrics& fm, const QString& title, int width) {
    if (fm.horizontalAdvance(title) <= width)
        return title;
    // "#{hop}  {ip}  {name}": the hop and the address are the first two words.
    const int name_at = title.indexOf("  ", title.indexOf("  ") + 2);
    const QString hop_ip = name_at < 0 ? title : title.left(name_at);
    if (fm.horizontalAdvance(hop_ip) <= width)
        return fm.elidedText(title, Qt::ElideRight, width);
    return fm.elidedText(hop_ip, Qt::ElideMiddle, width);
}

TimelineStrip timeline_strip(const SampleHistory& history, const std::string& target, int hop,
                             const std::string& series, const QString& title, const TimelineView& view) {
    TimelineStrip strip;
    strip.title = title;
    if (auto s = history.find(target, hop, series))
        strip.range = s->copy_range(view.from, view.to);
    for (const AlertMark& a : history.alerts(target, view.from, view.to))
        if (a.series == series)
            (a.resolved ? strip.resolved : strip.alerts).push_back(a.second);
    strip.routes = history.route_changes(target, view.from, view.to);
    return strip;
}

QString timeline_route_text(const TimelineStrip& strip, const TimelineView& view, const QRect& plot, int x,
                            int px) {
    QStringList lines;
    for (const RouteMark& r : strip.routes)
        if (r.second >= view.from && r.second < view.to && std::abs(x_of(r.second, plot, view) - x) <= px)
            lines << QString::fromStdString(r.text);
    return lines.join('\n');
}

QString timeline_series_title(const std::string& target, const std::string& series) {
    return QString::fromStdString(target) + QString::fromUtf8(" — ") + QString::fromStdString(series);
}

QString timeline_hop_title(const std::string& target, const HopInfo& hop) {
    return timeline_series_title(target, "Hop #" + std::to_string(hop.hop) + "  " + hop.ip + "  " + hop.name);
}

QString timeline_hop_row_title(const HopInfo& hop) {
    QString t = "#" + QString::number(hop.hop) + "  " + QString::fromStdString(hop.ip);
    if (!hop.name.empty())
        t += "  " + QString::fromStdString(hop.name);
    return t;
}

std::vector<TimelineStrip> timeline_path_strips(const SampleHistory& history, const std::string& target,
                                                const std::vector<HopInfo>& hops, const TimelineView& view) {
    std::vector<TimelineStrip> out;
    for (const HopInfo& h : hops)
        out.push_back(
            timeline_strip(history, target, h.hop, hop_series(h.ip), timeline_hop_row_title(h), view));
    return out;
}

QString timeline_time_text(std::int64_t second) {
    return QDateTime::fromSecsSinceEpoch(second).toString("yyyy-MM-dd HH:mm:ss");
}

QRect timeline_plot_area(const QRect& rect) {
    return rect.adjusted(kLeft, kTop, -kRight, -kBottom);
}

namespace {

// The top of the reply-time axis: the view's fixed one, else a round figure above the largest
// reply time of the columns.
double axis_top(const std::vector<std::vector<TimelineColumn>>& all, const TimelineView& view) {
    if (view.y_max_ms && *view.y_max_ms > 0)
        return *view.y_max_ms;
    double top = 0;
    for (const auto& cols : all)
        for (const auto& c : cols)
            if (c.timed)
                top = std::max(top, c.max);
    return plot_axis_ceiling(top * 1.1);
}

int y_in(const QRect& plot, double top, double ms) {
    const double f = std::clamp(ms / top, 0.0, 1.0);
    return plot.bottom() - static_cast<int>(std::lround(f * (plot.height() - 1)));
}

// Vertical grid lines on local-time boundaries across `plot`; with `labels`, the times under
// `labels_plot` (the lowest plot), kept inside `bounds`.
void draw_time_grid(QPainter& p, const QRect& plot, const TimelineView& view, bool labels,
                    const QRect& bounds) {
    const QFontMetrics fm = p.fontMetrics();
    const std::int64_t span = view.to - view.from;
    const std::int64_t step = plot_label_step(span, plot.width());
    const std::int64_t offset = QDateTime::fromSecsSinceEpoch(view.from).offsetFromUtc();
    const QString form = step < 60 ? "HH:mm:ss" : "HH:mm";
    for (std::int64_t t = ((view.from + offset) / step + 1) * step - offset; t < view.to; t += step) {
        const int x = x_of(t, plot, view);
        p.setPen(QColor(225, 225, 225));
        p.drawLine(x, plot.top(), x, plot.bottom());
        if (!labels)
            continue;
        p.setPen(QColor(90, 90, 90));
        // Centred under its line, but kept inside the strip.
        const QString label = QDateTime::fromSecsSinceEpoch(t).toString(form);
        const int w = fm.horizontalAdvance(label) + 4;
        const int left = std::clamp(x - w / 2, bounds.left(), bounds.right() + 1 - w);
        p.drawText(QRect(left, plot.bottom() + 2, w, kBottom - 2), Qt::AlignHCenter | Qt::AlignTop, label);
    }
}

// The columns (band, loss bars, mean line) and the marks of one strip in `plot`; `mark` is the
// size of the markers' heads.
void draw_plot(QPainter& p, const QRect& plot, const std::vector<TimelineColumn>& cols, double top,
               const TimelineStrip& strip, const TimelineView& view, int mark) {
    for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
        const auto& col = cols[static_cast<std::size_t>(c)];
        if (col.timed)
            p.fillRect(QRect(QPoint(plot.left() + c, y_in(plot, top, col.max)),
                             QPoint(plot.left() + c, y_in(plot, top, col.min))),
                       TIMELINE_BAND_COLOR);
    }
    for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
        const auto& col = cols[static_cast<std::size_t>(c)];
        if (col.lost == 0)
            continue;
        const int h =
            std::max(1, static_cast<int>(std::lround(double(col.lost) / col.rounds * plot.height())));
        p.fillRect(QRect(plot.left() + c, plot.bottom() - h + 1, 1, h), TIMELINE_LOSS_COLOR);
    }
    p.setPen(QPen(TIMELINE_MEAN_COLOR, 1));
    QPolygonF line;
    auto flush = [&] {
        if (line.size() == 1)
            p.drawPoint(line.front());
        else if (line.size() > 1)
            p.drawPolyline(line);
        line.clear();
    };
    for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
        const auto mean = cols[static_cast<std::size_t>(c)].mean();
        if (!mean) {
            flush();
            continue;
        }
        line << QPointF(plot.left() + c, y_in(plot, top, *mean));
    }
    flush();

    const int half = std::max(2, mark * 5 / 7);
    // Alert markers: a line across the plot and a triangle on top.
    for (std::int64_t a : strip.alerts) {
        if (a < view.from || a >= view.to)
            continue;
        const int x = x_of(a, plot, view);
        p.setPen(QPen(TIMELINE_ALERT_COLOR, 1, Qt::DashLine));
        p.drawLine(x, plot.top(), x, plot.bottom());
        p.setPen(Qt::NoPen);
        p.setBrush(TIMELINE_ALERT_COLOR);
        p.drawPolygon(QPolygon(
            {QPoint(x - half, plot.top()), QPoint(x + half, plot.top()), QPoint(x, plot.top() + mark)}));
        p.setBrush(Qt::NoBrush);
    }
    // Ends of episodes: a line across the plot and a triangle pointing up from the bottom.
    for (std::int64_t a : strip.resolved) {
        if (a < view.from || a >= view.to)
            continue;
        const int x = x_of(a, plot, view);
        p.setPen(QPen(TIMELINE_RESOLVED_COLOR, 1, Qt::DashLine));
        p.drawLine(x, plot.top(), x, plot.bottom());
        p.setPen(Qt::NoPen);
        p.setBrush(TIMELINE_RESOLVED_COLOR);
        p.drawPolygon(QPolygon({QPoint(x - half, plot.bottom()), QPoint(x + half, plot.bottom()),
                                QPoint(x, plot.bottom() - mark)}));
        p.setBrush(Qt::NoBrush);
    }
    // Route changes of the target: a dotted line across the plot with a diamond on top.
    const int d = std::max(2, mark * 4 / 7);
    for (const RouteMark& r : strip.routes) {
        if (r.second < view.from || r.second >= view.to)
            continue;
        const int x = x_of(r.second, plot, view);
        p.setPen(QPen(TIMELINE_ROUTE_COLOR, 1, Qt::DotLine));
        p.drawLine(x, plot.top(), x, plot.bottom());
        p.setPen(Qt::NoPen);
        p.setBrush(TIMELINE_ROUTE_COLOR);
        p.drawPolygon(QPolygon({QPoint(x, plot.top()), QPoint(x + d, plot.top() + d),
                                QPoint(x, plot.top() + 2 * d), QPoint(x - d, plot.top() + d)}));
        p.setBrush(Qt::NoBrush);
    }
    // The frame goes round the plot, outside its columns.
    p.setPen(QColor(160, 160, 160));
    p.drawRect(QRect(plot.left() - 1, plot.top() - 1, plot.width() + 1, plot.height() + 1));
}

} // namespace

void draw_timeline_strip(QPainter& p, const QRect& rect, const TimelineStrip& strip,
                         const TimelineView& view) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(rect, Qt::white);
    const QRect plot = timeline_plot_area(rect);
    if (plot.width() <= 0 || plot.height() <= 0) {
        p.restore();
        return;
    }
    p.fillRect(plot, QColor(250, 250, 250));
    const QFontMetrics fm = p.fontMetrics();
    p.setPen(Qt::black);
    p.drawText(QRect(rect.left() + kLeft, rect.top(), rect.width() - kLeft, kTop),
               Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(strip.title, Qt::ElideRight, rect.width() - kLeft - kRight));

    const std::vector<TimelineColumn> cols = timeline_columns(strip.range, view, plot.width());
    const double top = axis_top({cols}, view);

    // Grid and reply-time labels.
    p.setPen(QColor(225, 225, 225));
    for (int i = 1; i <= 4; ++i) {
        const int y = y_in(plot, top, top * i / 4);
        p.drawLine(plot.left(), y, plot.right(), y);
    }
    p.setPen(QColor(90, 90, 90));
    for (int i = 0; i <= 4; i += 2) {
        const int y = y_in(plot, top, top * i / 4);
        p.drawText(QRect(rect.left(), y - fm.height() / 2, kLeft - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, axis_label(top * i / 4));
    }
    draw_time_grid(p, plot, view, true, rect);
    draw_plot(p, plot, cols, top, strip, view, 7);
    p.restore();
}

QRect timeline_hops_plot_area(const QRect& rect, int rows, int i) {
    const int n = std::max(1, rows);
    const int h = (rect.height() - kHopsHead - kBottom) / n;
    // A gap between the rows' frames keeps them apart.
    return QRect(rect.left() + kHopLabel, rect.top() + kHopsHead + i * h + 3,
                 rect.width() - kHopLabel - kRight, h - 6);
}

int timeline_hops_height(int rows) {
    return kHopsHead + std::max(1, rows) * TIMELINE_HOP_ROW_HEIGHT + kBottom;
}

void draw_timeline_hops(QPainter& p, const QRect& rect, const std::vector<TimelineStrip>& strips,
                        const TimelineView& view) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(rect, Qt::white);
    const int n = static_cast<int>(strips.size());
    const QRect first = timeline_hops_plot_area(rect, n, 0);
    if (n == 0 || first.width() <= 0 || first.height() <= 0) {
        p.restore();
        return;
    }
    // One reply-time scale for every row, so that the hops compare at a glance.
    std::vector<std::vector<TimelineColumn>> cols;
    for (const TimelineStrip& s : strips)
        cols.push_back(timeline_columns(s.range, view, first.width()));
    const double top = axis_top(cols, view);
    const QFontMetrics fm = p.fontMetrics();
    p.setPen(QColor(90, 90, 90));
    p.drawText(QRect(rect.left() + kHopLabel, rect.top(), rect.width() - kHopLabel - kRight, kHopsHead),
               Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8("Reply time 0–") + axis_label(top) +
                   QString::fromUtf8(" in every row; lost rounds in red"));
    for (int i = 0; i < n; ++i) {
        const TimelineStrip& strip = strips[static_cast<std::size_t>(i)];
        const QRect plot = timeline_hops_plot_area(rect, n, i);
        p.fillRect(plot, QColor(250, 250, 250));
        // The label: the hop on the first line, its loss over the view on the second when the
        // row has room for it.
        // Each round once (a column count would take a round again in every column it covers).
        int rounds = 0, lost = 0;
        for (std::size_t k = 0; k < strip.range.seconds.size(); ++k) {
            const std::int64_t t = strip.range.first + static_cast<std::int64_t>(k);
            if (t >= view.from && t < view.to)
                rounds += strip.range.seconds[k].rounds(), lost += strip.range.seconds[k].lost();
        }
        const QRect label(rect.left() + 4, plot.top(), kHopLabel - 10, plot.height());
        const QString loss = rounds ? QString::number(100.0 * lost / rounds, 'f', 1) + "% lost" : "no rounds";
        p.setPen(Qt::black);
        if (plot.height() >= 2 * fm.height()) {
            p.drawText(QRect(label.left(), label.center().y() - fm.height(), label.width(), fm.height()),
                       Qt::AlignLeft | Qt::AlignVCenter, timeline_row_label(fm, strip.title, label.width()));
            p.setPen(lost ? TIMELINE_LOSS_COLOR : QColor(90, 90, 90));
            p.drawText(QRect(label.left(), label.center().y(), label.width(), fm.height()),
                       Qt::AlignLeft | Qt::AlignVCenter, loss);
        } else {
            const int w = fm.horizontalAdvance(loss) + 6;
            p.drawText(QRect(label.left(), label.top(), label.width() - w, label.height()),
                       Qt::AlignLeft | Qt::AlignVCenter,
                       timeline_row_label(fm, strip.title, label.width() - w));
            p.setPen(lost ? TIMELINE_LOSS_COLOR : QColor(90, 90, 90));
            p.drawText(label, Qt::AlignRight | Qt::AlignVCenter, loss);
        }
        draw_time_grid(p, plot, view, i == n - 1, rect);
        draw_plot(p, plot, cols[static_cast<std::size_t>(i)], top, strip, view,
                  std::clamp(plot.height() / 4, 3, 7));
    }
    p.restore();
}

QString timeline_column_text(const TimelineColumn& c) {
    QString text = timeline_time_text(c.from);
    if (c.to - c.from > 1)
        text += QString::fromUtf8(" – ") + QDateTime::fromSecsSinceEpoch(c.to).toString("HH:mm:ss");
    if (c.rounds == 0)
        return text + "\nno rounds";
    if (c.timed)
        text += QString("\nmin/avg/max %1 / %2 / %3 ms")
                    .arg(QString::number(c.min, 'f', 0), QString::number(*c.mean(), 'f', 1),
                         QString::number(c.max, 'f', 0));
    else
        text += "\nno reply time";
    text += QString("\nloss %1% (%2 of %3)")
                .arg(QString::number(100.0 * c.lost / c.rounds, 'f', 1))
                .arg(c.lost)
                .arg(c.rounds);
    return text;
}

void draw_timeline_legend(QPainter& p, const QRect& rect) {
    p.save();
    int x = rect.left() + kLeft;
    const QFontMetrics fm = p.fontMetrics();
    auto item = [&](const QColor& color, const QString& text, bool line) {
        if (line)
            p.fillRect(QRect(x, rect.center().y() - 1, 14, 2), color);
        else
            p.fillRect(QRect(x, rect.top() + 6, 14, rect.height() - 12), color);
        x += 18;
        p.setPen(Qt::black);
        p.drawText(QRect(x, rect.top(), fm.horizontalAdvance(text) + 2, rect.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
        x += fm.horizontalAdvance(text) + 16;
    };
    item(TIMELINE_MEAN_COLOR, "mean reply time", true);
    item(TIMELINE_BAND_COLOR, QString::fromUtf8("min–max reply time"), false);
    item(TIMELINE_LOSS_COLOR, "lost rounds (height: share lost)", false);
    item(TIMELINE_ALERT_COLOR, "alert", false);
    item(TIMELINE_RESOLVED_COLOR, "resolved", false);
    item(TIMELINE_ROUTE_COLOR, "route change", false);
    p.restore();
}

QRect timeline_image_strip_rect(int i, int width) {
    return QRect(0, kImageHeading + i * TIMELINE_STRIP_HEIGHT, width, TIMELINE_STRIP_HEIGHT);
}

namespace {

// A picture's first line: the heading and the time range.
void draw_image_heading(QPainter& p, const QString& heading, const TimelineView& view, int width) {
    p.save();
    QFont bold = p.font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(Qt::black);
    const QString range = QString::fromUtf8(" — ") + timeline_time_text(view.from) +
                          QString::fromUtf8(" to ") + timeline_time_text(view.to);
    // A long heading gives way to the range, which is always whole.
    const QFontMetrics fm = p.fontMetrics();
    p.drawText(
        QRect(8, 0, width - 16, kImageHeading), Qt::AlignLeft | Qt::AlignVCenter,
        fm.elidedText(heading, Qt::ElideRight, std::max(0, width - 16 - fm.horizontalAdvance(range) - 4)) +
            range);
    p.restore();
}

} // namespace

QImage timeline_image(const QString& heading, const std::vector<TimelineStrip>& strips,
                      const TimelineView& view, int width) {
    constexpr int kHead = kImageHeading, kLegend = 24;
    const int height = kHead + static_cast<int>(strips.size()) * TIMELINE_STRIP_HEIGHT + kLegend;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    draw_image_heading(p, heading, view, width);
    for (std::size_t i = 0; i < strips.size(); ++i)
        draw_timeline_strip(p, timeline_image_strip_rect(static_cast<int>(i), width), strips[i], view);

    draw_timeline_legend(p, QRect(0, height - kLegend, width, kLegend));
    return image;
}

QImage timeline_hops_image(const QString& heading, const std::vector<TimelineStrip>& strips,
                           const TimelineView& view, int width) {
    constexpr int kLegend = 24;
    const int body = timeline_hops_height(static_cast<int>(strips.size()));
    const int height = kImageHeading + body + kLegend;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    draw_image_heading(p, heading, view, width);
    draw_timeline_hops(p, QRect(0, kImageHeading, width, body), strips, view);
    draw_timeline_legend(p, QRect(0, height - kLegend, width, kLegend));
    return image;
}

} // namespace corvane
