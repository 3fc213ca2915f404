#include "core/report/timeline_svg.h"

#include "core/history/history_db.h"
#include "core/report/incident_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane {

std::string color_hex(PlotColor c) {
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", c.r & 0xff, c.g & 0xff, c.b & 0xff);
    return out;
}

int plot_column_of(std::int64_t from, std::int64_t to, int width, std::int64_t t) {
    const std::int64_t span = to - from;
    if (width <= 0 || span <= 0)
        return 0;
    // Column c holds seconds [from + c*span/width, max(that + 1, from + (c+1)*span/width)): the
    // first column holding t is the first whose start reaches t or whose end passes it.
    const auto ceil_div = [](std::int64_t a, std::int64_t b) {
        return a / b + (a % b != 0 && (a > 0) == (b > 0));
    };
    const std::int64_t d = t - from;
    return static_cast<int>(std::min(ceil_div(d * width, span), ceil_div((d + 1) * width, span) - 1));
}

namespace {

// A gap between rounds much longer than the one before it (a stop, or seconds not kept) is not a
// round's period.
constexpr std::int64_t kLeastPeriodCap = 5;

} // namespace

double plot_axis_ceiling(double ms) {
    if (ms <= 10)
        return 10;
    const double mag = std::pow(10.0, std::floor(std::log10(ms)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * mag >= ms)
            return m * mag;
    return 10 * mag;
}

std::string plot_axis_label(double ms) {
    char out[32];
    std::snprintf(out, sizeof out, "%.3g", ms < 1000 ? ms : ms / 1000);
    return std::string(out) + (ms < 1000 ? " ms" : " s");
}

std::int64_t plot_label_step(std::int64_t span, int width) {
    for (std::int64_t s : {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200})
        if (width * s / std::max<std::int64_t>(1, span) >= 70)
            return s;
    return 86400;
}

std::vector<PlotColumn> plot_columns(const SeriesRange& range, std::int64_t from, std::int64_t to,
                                     int width) {
    std::vector<PlotColumn> cols(static_cast<std::size_t>(std::max(0, width)));
    const std::int64_t span = to - from;
    if (width <= 0 || span <= 0)
        return cols;
    // The round that covers each second of the range (-1: none).
    const auto n = static_cast<std::int64_t>(range.seconds.size());
    std::vector<std::int64_t> owner(static_cast<std::size_t>(n), -1);
    std::int64_t prev = -1, prev_gap = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (range.seconds[static_cast<std::size_t>(i)].rounds() == 0)
            continue;
        owner[static_cast<std::size_t>(i)] = i;
        if (prev >= 0) {
            const std::int64_t gap = i - prev;
            if (gap <= std::max(kLeastPeriodCap, 2 * prev_gap))
                std::fill(owner.begin() + prev + 1, owner.begin() + i, i);
            prev_gap = gap;
        }
        prev = i;
    }
    for (int c = 0; c < width; ++c) {
        PlotColumn& col = cols[static_cast<std::size_t>(c)];
        col.from = from + c * span / width;
        col.to = std::max(col.from + 1, from + (c + 1) * span / width);
        const std::int64_t lo = std::max(col.from, range.first);
        const std::int64_t hi = std::min<std::int64_t>(col.to, range.first + n);
        std::int64_t last = -1;
        for (std::int64_t s = lo; s < hi; ++s) {
            const std::int64_t o = owner[static_cast<std::size_t>(s - range.first)];
            if (o < 0 || o == last)
                continue;
            last = o;
            const SecondSlot slot = range.seconds[static_cast<std::size_t>(o)];
            col.rounds += slot.rounds();
            col.lost += slot.lost();
            // The times as measured, where the engine gave them finer than whole milliseconds.
            if (const auto rtt = slot.rtt_ms()) {
                const double v = *rtt;
                col.min = col.timed ? std::min(col.min, v) : v;
                col.max = col.timed ? std::max(col.max, v) : v;
                col.sum += v;
                ++col.timed;
            }
        }
    }
    return cols;
}

namespace {

constexpr int kHeading = 26; // the picture's first line
constexpr int kScale = 18;   // a group's scale line
constexpr int kBottom = 18;  // time labels
constexpr int kLegend = 24;
constexpr int kRight = 10;
const char* const kFont = "font-family=\"sans-serif\" font-size=\"11\"";

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    int bottom() const { return y + h - 1; }
};

// The local offset from UTC at `second`, in seconds, read from its ISO text ("…+01:00").
std::int64_t utc_offset(std::int64_t second) {
    const std::string iso = iso_local_time(second);
    if (iso.size() < 6)
        return 0;
    const std::string tz = iso.substr(iso.size() - 6);
    const int h = std::atoi(tz.substr(1, 2).c_str()), m = std::atoi(tz.substr(4, 2).c_str());
    return (tz[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

// "HH:MM:SS" of the local time.
std::string clock_text(std::int64_t second, bool with_seconds) {
    const std::string iso = iso_local_time(second);
    return iso.size() >= 19 ? iso.substr(11, with_seconds ? 8 : 5) : iso;
}

// "YYYY-MM-DD HH:MM:SS" of the local time.
std::string local_text(std::int64_t second) {
    std::string iso = iso_local_time(second).substr(0, 19);
    if (iso.size() > 10)
        iso[10] = ' ';
    return iso;
}

int y_in(const Box& plot, double top, double ms) {
    const double f = std::clamp(ms / top, 0.0, 1.0);
    return plot.bottom() - static_cast<int>(std::lround(f * (plot.h - 1)));
}

std::string num(double v) {
    char out[32];
    std::snprintf(out, sizeof out, "%g", v);
    return out;
}

void rect(std::string& s, int x, int y, int w, int h, const std::string& fill) {
    s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
         std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" fill=\"" + fill + "\"/>";
}

void line(std::string& s, int x1, int y1, int x2, int y2, const std::string& stroke,
          const char* dash = nullptr) {
    s += "<line x1=\"" + num(x1 + 0.5) + "\" y1=\"" + num(y1 + 0.5) + "\" x2=\"" + num(x2 + 0.5) +
         "\" y2=\"" + num(y2 + 0.5) + "\" stroke=\"" + stroke + "\" stroke-width=\"1\"";
    if (dash)
        s += std::string(" stroke-dasharray=\"") + dash + "\"";
    s += "/>";
}

void text(std::string& s, int x, int y, const std::string& body, const char* anchor = "start",
          const std::string& fill = "#000000", bool bold = false) {
    s += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" " + kFont +
         " text-anchor=\"" + anchor + "\" fill=\"" + fill + "\"" + (bold ? " font-weight=\"bold\"" : "") +
         ">" + html_escape(body) + "</text>";
}

// Runs of equal columns drawn as one rectangle: [x0, x) of height from y to y + h.
struct Runs {
    std::string& out;
    std::string fill;
    int x0 = -1, y = 0, h = 0, last = -1;
    void add(int x, int ry, int rh) {
        if (x0 >= 0 && x == last + 1 && ry == y && rh == h) {
            last = x;
            return;
        }
        flush();
        x0 = last = x;
        y = ry;
        h = rh;
    }
    void flush() {
        if (x0 >= 0)
            rect(out, x0, y, last - x0 + 1, h, fill);
        x0 = -1;
    }
};

// The grid lines on local-time boundaries across `plot`, or (with `labels`) their times under it.
void draw_time_grid(std::string& s, const Box& plot, std::int64_t from, std::int64_t to, bool labels,
                    int width) {
    const std::int64_t step = plot_label_step(to - from, plot.w);
    const std::int64_t offset = utc_offset(from);
    for (std::int64_t t = ((from + offset) / step + 1) * step - offset; t < to; t += step) {
        const int x = plot.x + plot_column_of(from, to, plot.w, t);
        if (!labels) {
            line(s, x, plot.y, x, plot.bottom(), "#e1e1e1");
            continue;
        }
        // Centred under its line, but kept inside the picture.
        const int cx = std::clamp(x, 30, width - 30);
        text(s, cx, plot.bottom() + 14, clock_text(t, step < 60), "middle", "#5a5a5a");
    }
}

void draw_row(std::string& s, const Box& plot, const std::vector<PlotColumn>& cols, double top,
              const PlotRow& row, std::int64_t from, std::int64_t to) {
    rect(s, plot.x, plot.y, plot.w, plot.h, "#fafafa");
    draw_time_grid(s, plot, from, to, false, 0);
    s += "<g class=\"band\">";
    Runs band{s, color_hex(PLOT_BAND_COLOR)};
    for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
        const PlotColumn& col = cols[static_cast<std::size_t>(c)];
        if (!col.timed)
            continue;
        const int y0 = y_in(plot, top, col.max), y1 = y_in(plot, top, col.min);
        band.add(plot.x + c, y0, y1 - y0 + 1);
    }
    band.flush();
    s += "</g><g class=\"loss\">";
    Runs loss{s, color_hex(PLOT_LOSS_COLOR)};
    for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
        const PlotColumn& col = cols[static_cast<std::size_t>(c)];
        if (col.lost == 0)
            continue;
        const int h = std::max(1, static_cast<int>(std::lround(double(col.lost) / col.rounds * plot.h)));
        loss.add(plot.x + c, plot.bottom() - h + 1, h);
    }
    loss.flush();
    s += "</g>";
    // The mean: one polyline per stretch of columns with a reply time.
    std::string points;
    int count = 0;
    const auto flush = [&] {
        if (count == 1)
            s += "<circle class=\"mean\" cx=\"" + points.substr(0, points.find(',')) + "\" cy=\"" +
                 points.substr(points.find(',') + 1) + "\" r=\"0.6\" fill=\"" + color_hex(PLOT_MEAN_COLOR) +
                 "\"/>";
        else if (count > 1)
            s += "<polyline class=\"mean\" fill=\"none\" stroke=\"" + color_hex(PLOT_MEAN_COLOR) +
                 "\" stroke-width=\"1\" points=\"" + points + "\"/>";
        points.clear();
        count = 0;
    };
    for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
        const auto mean = cols[static_cast<std::size_t>(c)].mean();
        if (!mean) {
            flush();
            continue;
        }
        if (count)
            points += ' ';
        points += num(plot.x + c + 0.5) + "," + num(y_in(plot, top, *mean) + 0.5);
        ++count;
    }
    flush();

    const int mark = std::clamp(plot.h / 4, 3, 7), half = std::max(2, mark * 5 / 7),
              d = std::max(2, mark * 4 / 7);
    const auto polygon = [&s](const std::vector<std::pair<int, int>>& pts, PlotColor c, const char* cls) {
        s += std::string("<polygon class=\"") + cls + "\" fill=\"" + color_hex(c) + "\" points=\"";
        for (std::size_t i = 0; i < pts.size(); ++i)
            s += std::string(i ? " " : "") + std::to_string(pts[i].first) + "," +
                 std::to_string(pts[i].second);
        s += "\"/>";
    };
    for (std::int64_t a : row.alerts) {
        if (a < from || a >= to)
            continue;
        const int x = plot.x + plot_column_of(from, to, plot.w, a);
        line(s, x, plot.y, x, plot.bottom(), color_hex(PLOT_ALERT_COLOR), "4 2");
        polygon({{x - half, plot.y}, {x + half, plot.y}, {x, plot.y + mark}}, PLOT_ALERT_COLOR, "alert");
    }
    for (std::int64_t a : row.resolved) {
        if (a < from || a >= to)
            continue;
        const int x = plot.x + plot_column_of(from, to, plot.w, a);
        line(s, x, plot.y, x, plot.bottom(), color_hex(PLOT_RESOLVED_COLOR), "4 2");
        polygon({{x - half, plot.bottom()}, {x + half, plot.bottom()}, {x, plot.bottom() - mark}},
                PLOT_RESOLVED_COLOR, "resolved");
    }
    for (std::int64_t r : row.routes) {
        if (r < from || r >= to)
            continue;
        const int x = plot.x + plot_column_of(from, to, plot.w, r);
        line(s, x, plot.y, x, plot.bottom(), color_hex(PLOT_ROUTE_COLOR), "1 2");
        polygon({{x, plot.y}, {x + d, plot.y + d}, {x, plot.y + 2 * d}, {x - d, plot.y + d}},
                PLOT_ROUTE_COLOR, "route");
    }
    // The frame goes round the plot, outside its columns.
    s += "<rect x=\"" + num(plot.x - 0.5) + "\" y=\"" + num(plot.y - 0.5) + "\" width=\"" +
         std::to_string(plot.w + 1) + "\" height=\"" + std::to_string(plot.h + 1) +
         "\" fill=\"none\" stroke=\"#a0a0a0\" stroke-width=\"1\"/>";
}

double group_top(const std::vector<std::vector<PlotColumn>>& cols) {
    double top = 0;
    for (const auto& row : cols)
        for (const PlotColumn& c : row)
            if (c.timed)
                top = std::max(top, c.max);
    return plot_axis_ceiling(top * 1.1);
}

// Each round once over [from, to): a column count would take a round again in every column it covers.
std::pair<int, int> rounds_lost(const PlotRow& row, std::int64_t from, std::int64_t to) {
    int rounds = 0, lost = 0;
    for (std::size_t k = 0; k < row.range.seconds.size(); ++k) {
        const std::int64_t t = row.range.first + static_cast<std::int64_t>(k);
        if (t >= from && t < to)
            rounds += row.range.seconds[k].rounds(), lost += row.range.seconds[k].lost();
    }
    return {rounds, lost};
}

std::string one_decimal(double v) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f", v);
    return out;
}

// A label no wider than the label column: about 6 px a character at this size.
std::string fitted(const std::string& t, std::size_t chars) {
    if (t.size() <= chars)
        return t;
    std::size_t cut = chars - 1;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 sequence
    return t.substr(0, cut) + "\xE2\x80\xA6";
}

} // namespace

std::string timeline_rows_svg(const std::string& heading, const std::vector<PlotRow>& rows, std::int64_t from,
                              std::int64_t to, int width) {
    std::vector<const PlotRow*> hops, sips;
    for (const PlotRow& r : rows)
        (r.hop > 0 ? hops : sips).push_back(&r);
    const int groups = (hops.empty() ? 0 : 1) + (sips.empty() ? 0 : 1);
    const int body = groups * kScale + static_cast<int>(rows.size()) * PLOT_ROW_HEIGHT + kBottom;
    const int height = kHeading + std::max(body, kScale + PLOT_ROW_HEIGHT + kBottom) + kLegend;
    const int plot_w = width - PLOT_LABEL_WIDTH - kRight;

    std::string s = "<svg class=\"timeline\" width=\"" + std::to_string(width) + "\" height=\"" +
                    std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\">";
    s += "<title>" + html_escape(heading) + "</title>";
    rect(s, 0, 0, width, height, "#ffffff");
    text(s, 8, 17, heading + " \xE2\x80\x94 " + local_text(from) + " to " + local_text(to), "start",
         "#000000", true);

    int y = kHeading;
    std::optional<Box> last_plot;
    const auto group = [&](const std::vector<const PlotRow*>& members, const std::string& what,
                           const char* lost_word) {
        if (members.empty())
            return;
        std::vector<std::vector<PlotColumn>> cols;
        for (const PlotRow* r : members)
            cols.push_back(plot_columns(r->range, from, to, plot_w));
        const double top = group_top(cols);
        text(s, PLOT_LABEL_WIDTH, y + 13,
             what + " 0\xE2\x80\x93" + plot_axis_label(top) + " in every row; " + lost_word + " in red", "start",
             "#5a5a5a");
        y += kScale;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const PlotRow& r = *members[i];
            const Box plot{PLOT_LABEL_WIDTH, y + 3, plot_w, PLOT_ROW_HEIGHT - 6};
            s += "<g class=\"row\" data-hop=\"" + std::to_string(r.hop) + "\" data-title=\"" +
                 html_escape(r.title) + "\">";
            const auto [rounds, lost] = rounds_lost(r, from, to);
            text(s, 4, plot.y + 12, fitted(r.title, 30));
            text(s, 4, plot.y + 26,
                 rounds ? one_decimal(100.0 * lost / rounds) + "% lost" : std::string("no rounds"), "start",
                 lost ? color_hex(PLOT_LOSS_COLOR) : "#5a5a5a");
            draw_row(s, plot, cols[i], top, r, from, to);
            s += "</g>";
            last_plot = plot;
            y += PLOT_ROW_HEIGHT;
        }
    };
    group(hops, "Reply time", "lost rounds");
    group(sips, "SIP answer time", "unanswered OPTIONS");
    if (last_plot) {
        s += "<g class=\"time-labels\">";
        draw_time_grid(s, *last_plot, from, to, true, width);
        s += "</g>";
    } else {
        text(s, PLOT_LABEL_WIDTH, y + 30, "Nothing recorded in this range.", "start", "#5a5a5a");
    }

    // The key to the colours.
    int x = 52;
    const int ly = height - kLegend;
    const auto item = [&](PlotColor c, const std::string& label, bool is_line) {
        if (is_line)
            rect(s, x, ly + 11, 14, 2, color_hex(c));
        else
            rect(s, x, ly + 6, 14, kLegend - 12, color_hex(c));
        x += 18;
        text(s, x, ly + 16, label);
        x += static_cast<int>(label.size()) * 6 + 16;
    };
    item(PLOT_MEAN_COLOR, "mean reply time", true);
    item(PLOT_BAND_COLOR, "min\xE2\x80\x93max reply time", false);
    item(PLOT_LOSS_COLOR, "lost rounds (height: share lost)", false);
    item(PLOT_ALERT_COLOR, "alert", false);
    item(PLOT_RESOLVED_COLOR, "resolved", false);
    item(PLOT_ROUTE_COLOR, "route change", false);
    s += "</svg>";
    return s;
}

} // namespace corvane
