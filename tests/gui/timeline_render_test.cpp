// The timeline renderer on offscreen images: loss in a known minute, alert markers at their
// moment, a whole day of samples.
#include "gui_test_env.h"

#include "core/report/timeline_svg.h"
#include "ui/timeline_render.h"

#include <QDateTime>
#include <QPainter>

#include <cstdlib>
#include <tuple>

using namespace corvane;

namespace {

constexpr std::int64_t kFrom = 1'765'000'000; // the view starts here, on no particular boundary

// Whether column x of the plot holds the colour anywhere from top to bottom.
bool column_has(const QImage& img, const QRect& plot, int x, const QColor& color) {
    for (int y = plot.top(); y <= plot.bottom(); ++y)
        if (img.pixelColor(x, y) == color)
            return true;
    return false;
}

// One round a second over [from, to), replies of 20–30 ms, all lost in [lost_from, lost_to).
SeriesRange one_a_second(std::int64_t from, std::int64_t to, std::int64_t lost_from, std::int64_t lost_to) {
    SampleSeries s;
    for (std::int64_t t = from; t < to; ++t) {
        const bool lost = t >= lost_from && t < lost_to;
        s.append(t, !lost, lost ? std::nullopt : std::optional<std::int64_t>(20 + t % 11));
    }
    return s.copy_range(from, to);
}

TEST(TimelineRender, LossShowsInItsMinuteOnly) {
    // One hour over 720 columns: 5 s a column, so minute 30 is columns 360 to 371.
    const TimelineView view{kFrom, kFrom + 3600, std::nullopt};
    const std::int64_t lost_from = kFrom + 30 * 60, lost_to = lost_from + 60;
    TimelineStrip strip{
        "Hop #3 203.0.113.10", one_a_second(kFrom, kFrom + 3600, lost_from, lost_to), {}, {}, {}};
    const QRect rect(0, 0, 720 + 62, 200);
    const QRect plot = timeline_plot_area(rect);
    ASSERT_EQ(plot.width(), 720);
    QImage img(rect.size(), QImage::Format_RGB32);
    QPainter p(&img);
    draw_timeline_strip(p, rect, strip, view);
    p.end();

    for (int c = 0; c < plot.width(); ++c) {
        const bool in_minute = c >= 360 && c < 372;
        EXPECT_EQ(column_has(img, plot, plot.left() + c, TIMELINE_LOSS_COLOR), in_minute) << "column " << c;
        // Elsewhere the reply times are drawn: the band or the mean line.
        if (!in_minute) {
            EXPECT_TRUE(column_has(img, plot, plot.left() + c, TIMELINE_MEAN_COLOR) ||
                        column_has(img, plot, plot.left() + c, TIMELINE_BAND_COLOR))
                << "column " << c;
        }
    }
    // A whole minute lost: the bars reach the top of the plot.
    EXPECT_EQ(img.pixelColor(plot.left() + 365, plot.top()), TIMELINE_LOSS_COLOR);

    // Part of a column's rounds lost: a bar of that share of the height.
    SampleSeries half;
    for (std::int64_t t = kFrom; t < kFrom + 3600; ++t)
        half.append(t, t % 2 == 0 && t >= lost_from && t < lost_to ? false : true, 25);
    strip.range = half.copy_range(kFrom, kFrom + 3600);
    QImage img2(rect.size(), QImage::Format_RGB32);
    QPainter p2(&img2);
    draw_timeline_strip(p2, rect, strip, view);
    p2.end();
    const auto cols = timeline_columns(strip.range, view, plot.width());
    for (int c : {360, 365, 371}) {
        const auto& col = cols[static_cast<std::size_t>(c)];
        ASSERT_EQ(col.rounds, 5);
        ASSERT_GE(col.lost, 2);
        int red = 0;
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            red += img2.pixelColor(plot.left() + c, y) == TIMELINE_LOSS_COLOR;
        // Within rounding, and the one pixel of the mean line drawn over the bar.
        EXPECT_NEAR(red, plot.height() * col.lost / 5.0, 2) << "column " << c;
    }
}

TEST(TimelineRender, AlertMarkerAtItsMoment) {
    const TimelineView view{kFrom, kFrom + 600, 100.0};
    const QRect rect(0, 0, 600 + 62, 160);
    const QRect plot = timeline_plot_area(rect);
    ASSERT_EQ(plot.width(), 600); // one column a second
    const std::vector<std::int64_t> alerts = {kFrom + 123, kFrom + 480};
    TimelineStrip strip{"Hop #1", one_a_second(kFrom, kFrom + 600, 0, 0), alerts, {}, {}};
    QImage img(rect.size(), QImage::Format_RGB32);
    QPainter p(&img);
    draw_timeline_strip(p, rect, strip, view);
    p.end();
    // The marker line sits in the alert's column; the columns well away hold none.
    for (int c = 2; c < plot.width() - 2; ++c) {
        const bool near_alert = std::abs(c - 123) <= 5 || std::abs(c - 480) <= 5; // the triangle is 11 wide
        const bool has = column_has(img, plot, plot.left() + c, TIMELINE_ALERT_COLOR);
        if (c == 123 || c == 480) {
            EXPECT_TRUE(has) << "column " << c;
        } else if (!near_alert) {
            EXPECT_FALSE(has) << "column " << c;
        }
    }
    // Down the plot at the alert's column (a dashed line: most of it).
    int marked = 0;
    for (int y = plot.top() + 8; y <= plot.bottom(); ++y)
        marked += img.pixelColor(plot.left() + 123, y) == TIMELINE_ALERT_COLOR;
    EXPECT_GT(marked, (plot.height() - 8) / 3);
}

// A route change kept by the history reaches the target's strips as a marker in its column, and
// the tooltip text near that column names it.
TEST(TimelineRender, RouteChangeMarkerAndItsText) {
    const TimelineView view{kFrom, kFrom + 600, 100.0};
    const QRect rect(0, 0, 600 + 62, 160);
    const QRect plot = timeline_plot_area(rect);
    ASSERT_EQ(plot.width(), 600);
    SampleHistory history;
    const auto at = [](std::int64_t s) { return WallTime(std::chrono::seconds(s)); };
    history.add_route_change("host1", at(kFrom + 200), "Route changed: #2 198.51.100.2 → 198.51.100.6.");
    history.add_route_change("host2", at(kFrom + 300), "Route changed: elsewhere.");
    TimelineStrip strip = timeline_strip(history, "host1", 1, hop_series("192.0.2.1"), "Hop #1", view);
    ASSERT_EQ(strip.routes.size(), 1u);
    strip.range = one_a_second(kFrom, kFrom + 600, 0, 0);
    QImage img(rect.size(), QImage::Format_RGB32);
    QPainter p(&img);
    draw_timeline_strip(p, rect, strip, view);
    p.end();
    for (int c = 2; c < plot.width() - 2; ++c) {
        const bool has = column_has(img, plot, plot.left() + c, TIMELINE_ROUTE_COLOR);
        if (c == 200) {
            EXPECT_TRUE(has);
        } else if (std::abs(c - 200) > 4) { // the diamond is 9 wide
            EXPECT_FALSE(has) << "column " << c;
        }
    }
    EXPECT_EQ(timeline_route_text(strip, view, plot, plot.left() + 201),
              QString::fromUtf8("Route changed: #2 198.51.100.2 → 198.51.100.6."));
    EXPECT_TRUE(timeline_route_text(strip, view, plot, plot.left() + 300).isEmpty());
}

TEST(TimelineRender, WholeDayDrawsAndPictureHasHeadingAndLegend) {
    const TimelineView view{kFrom, kFrom + 86400, std::nullopt};
    const std::int64_t lost_from = kFrom + 43200;
    TimelineStrip strip{"8.8.8.8 [1] \xE2\x80\x94 Hop #3",
                        one_a_second(kFrom, kFrom + 86400, lost_from, lost_from + 600),
                        {lost_from + 300},
                        {},
                        {}};
    ASSERT_EQ(strip.range.seconds.size(), 86400u);
    const QImage img = timeline_image("8.8.8.8 [1]", {strip, strip}, view, 1200);
    ASSERT_EQ(img.width(), 1200);
    // Two strips stacked: the loss at noon shows in both, in the middle of the width.
    int strips_with_loss = 0;
    for (int i = 0; i < 2; ++i) {
        const QRect plot = timeline_plot_area(timeline_image_strip_rect(i, 1200));
        const int mid = plot.left() + plot.width() / 2 + 1;
        strips_with_loss += column_has(img, plot, mid, TIMELINE_LOSS_COLOR);
        EXPECT_FALSE(column_has(img, plot, plot.left() + 10, TIMELINE_LOSS_COLOR));
        EXPECT_TRUE(column_has(img, plot, plot.left() + 10, TIMELINE_MEAN_COLOR));
    }
    EXPECT_EQ(strips_with_loss, 2);
    // The legend's swatches along the bottom.
    bool legend_loss = false;
    for (int x = 0; x < 1200; ++x)
        legend_loss |= img.pixelColor(x, img.height() - 12) == TIMELINE_LOSS_COLOR;
    EXPECT_TRUE(legend_loss);
}

// The "all hops" view: one row per hop in path order on one reply-time scale, each row's loss in
// its own row only, in the columns of its minute, its loss figure in red beside a lossy hop, an
// alert marker in the alert hop's row.
TEST(TimelineRender, AllHopsStackOneRowPerHop) {
    const TimelineView view{kFrom, kFrom + 600, std::nullopt};
    // Hops 1 and 2 answer at 5 ms, hops 3 and 4 at about 80 ms; hops 3 and 4 lose [300, 360).
    const std::int64_t lost_from = kFrom + 300, lost_to = kFrom + 360;
    std::vector<TimelineStrip> rows;
    for (int hop = 1; hop <= 4; ++hop) {
        SampleSeries s;
        for (std::int64_t t = kFrom; t < kFrom + 600; ++t) {
            const bool lost = hop >= 3 && t >= lost_from && t < lost_to;
            s.append(t, !lost, lost ? std::nullopt : std::optional<std::int64_t>(hop >= 3 ? 80 : 5));
        }
        TimelineStrip row;
        row.title = timeline_hop_row_title({hop, "198.51.100." + std::to_string(hop), ""});
        row.range = s.copy_range(kFrom, kFrom + 600);
        rows.push_back(std::move(row));
    }
    rows[2].alerts = {kFrom + 330};
    const int width = 1000;
    const QImage img = timeline_hops_image("192.0.2.1 [1]", rows, view, width);
    ASSERT_EQ(img.width(), width);
    const QRect body(0, 26, width, timeline_hops_height(4));
    EXPECT_EQ(img.height(), 26 + body.height() + 24) << "heading, four rows, legend";

    int previous_bottom = body.top();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        const QRect plot = timeline_hops_plot_area(body, 4, i);
        ASSERT_GT(plot.height(), 20);
        EXPECT_GT(plot.top(), previous_bottom) << "rows stacked in path order";
        previous_bottom = plot.bottom();
        const auto x_of = [&](std::int64_t t) {
            return plot.left() + timeline_column_of(view, plot.width(), t);
        };
        const bool lossy = i >= 2;
        for (int x = plot.left(); x <= plot.right(); ++x) {
            const std::int64_t t = view.from + (x - plot.left()) * 600 / plot.width();
            const bool in_loss = t >= lost_from + 1 && t < lost_to - 1;
            const bool out_of_loss = t < lost_from - 1 || t > lost_to + 1;
            if (lossy && in_loss) {
                EXPECT_TRUE(column_has(img, plot, x, TIMELINE_LOSS_COLOR)) << "x " << x;
            }
            if (!lossy || out_of_loss) {
                EXPECT_FALSE(column_has(img, plot, x, TIMELINE_LOSS_COLOR)) << "x " << x;
            }
        }
        // One scale for all rows (at most 100 ms here): 5 ms lies in the lowest tenth of the row,
        // 80 ms in its upper half.
        const int x = x_of(kFrom + 100);
        int mean_y = -1;
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            if (img.pixelColor(x, y) == TIMELINE_MEAN_COLOR)
                mean_y = y;
        ASSERT_GE(mean_y, 0);
        if (lossy)
            EXPECT_LT(mean_y, plot.top() + plot.height() / 2);
        else
            EXPECT_GT(mean_y, plot.bottom() - plot.height() / 10);
        // The loss figure beside the row: red for a hop that lost rounds.
        bool red_label = false;
        for (int lx = 0; lx < plot.left() - 4; ++lx)
            for (int y = plot.top(); y <= plot.bottom(); ++y)
                red_label |= img.pixelColor(lx, y) == TIMELINE_LOSS_COLOR;
        EXPECT_EQ(red_label, lossy);
        // The alert marker in the alert hop's row only.
        EXPECT_EQ(column_has(img, plot, x_of(kFrom + 330), TIMELINE_ALERT_COLOR), i == 2);
    }
}

// Rounds `period` seconds apart over [from, to), those in [lost_from, lost_to) lost.
SeriesRange every(std::int64_t period, std::int64_t from, std::int64_t to, std::int64_t lost_from,
                  std::int64_t lost_to) {
    SampleSeries s;
    for (std::int64_t t = from; t < to; t += period) {
        const bool lost = t >= lost_from && t < lost_to;
        s.append(t, !lost, lost ? std::nullopt : std::optional<std::int64_t>(20 + t % 7));
    }
    return s.copy_range(from, to);
}

QImage draw(const TimelineStrip& strip, const TimelineView& view, const QRect& rect) {
    QImage img(rect.size(), QImage::Format_RGB32);
    QPainter p(&img);
    draw_timeline_strip(p, rect, strip, view);
    return img;
}

// A round covers its whole period: rounds two or three seconds apart (a lost round waits for its
// timeout) draw an outage as one solid block and the reply times as an unbroken line, on a plot
// wider than the span and on one narrower. A stop of a minute stays blank.
TEST(TimelineRender, RoundsFillTheirPeriod) {
    struct Case {
        std::int64_t span;
        int plot_width;
        std::int64_t period;
    };
    for (const Case& k : {Case{600, 1138, 2}, Case{600, 1138, 3}, Case{3600, 700, 2}, Case{600, 331, 3}}) {
        SCOPED_TRACE(testing::Message() << k.span << " s over " << k.plot_width << " px, every " << k.period);
        const TimelineView view{kFrom, kFrom + k.span, 100.0};
        const std::int64_t lost_from = kFrom + k.span / 3, lost_to = kFrom + 2 * k.span / 3;
        const std::int64_t stop_from = kFrom + 5 * k.span / 6, stop_to = stop_from + 60;
        SeriesRange r = every(k.period, kFrom, kFrom + k.span, lost_from, lost_to);
        for (std::int64_t t = stop_from; t < stop_to; ++t)
            r.seconds[static_cast<std::size_t>(t - kFrom)] = SecondSlot{};
        const QRect rect(0, 0, k.plot_width + 62, 160);
        const QRect plot = timeline_plot_area(rect);
        ASSERT_EQ(plot.width(), k.plot_width);
        const QImage img = draw(TimelineStrip{"Hop #2", r, {}, {}, {}}, view, rect);
        if (const char* keep = std::getenv("CORVANE_KEEP_PICTURES"))
            img.save(QString("%1/rounds_every_%2s_%3s_over_%4px.png")
                         .arg(keep)
                         .arg(k.period)
                         .arg(k.span)
                         .arg(k.plot_width));
        const auto cols = timeline_columns(r, view, plot.width());
        int outage = 0, stopped = 0;
        for (int c = 0; c < plot.width(); ++c) {
            const auto& col = cols[static_cast<std::size_t>(c)];
            const bool lost = col.from >= lost_from && col.to <= lost_to - k.period;
            const bool ok = col.from >= kFrom && col.to <= lost_from - k.period;
            const bool stop = col.from >= stop_from + k.period && col.to <= stop_to;
            const int x = plot.left() + c;
            if (lost) {
                ++outage;
                ASSERT_EQ(img.pixelColor(x, plot.top()), TIMELINE_LOSS_COLOR) << "column " << c;
                ASSERT_EQ(img.pixelColor(x, plot.bottom()), TIMELINE_LOSS_COLOR) << "column " << c;
            }
            if (ok) {
                ASSERT_TRUE(col.mean()) << "column " << c;
                ASSERT_TRUE(column_has(img, plot, x, TIMELINE_MEAN_COLOR)) << "column " << c;
            }
            if (stop) {
                ++stopped;
                ASSERT_EQ(col.rounds, 0) << "column " << c;
                ASSERT_FALSE(column_has(img, plot, x, TIMELINE_LOSS_COLOR)) << "column " << c;
            }
        }
        EXPECT_GT(outage, plot.width() / 4);
        EXPECT_GT(stopped, 0);
        // Each round counts once in a column however many of its seconds the column holds: a
        // column of seconds (r0, r0 + 30 periods] after a lost round r0 holds 30 rounds.
        const std::int64_t r0 = kFrom + (lost_from - kFrom + k.period - 1) / k.period * k.period;
        const auto wide = timeline_columns(r, TimelineView{r0 + 1, r0 + 1 + 30 * k.period, {}}, 1);
        EXPECT_EQ(wide[0].rounds, 30);
        EXPECT_EQ(wide[0].lost, 30);
    }
}

// Markers, grid lines and the columns share one mapping from time to x, also where the width
// does not divide the span: each lands in the column that holds its second.
TEST(TimelineRender, MarkersAndGridLinesInTheColumnOfTheirSecond) {
    for (const auto& [span, width] : {std::pair<std::int64_t, int>{600, 1138}, {3600, 1138}, {600, 577}}) {
        SCOPED_TRACE(testing::Message() << span << " s over " << width << " px");
        const TimelineView view{kFrom, kFrom + span, 100.0};
        const QRect rect(0, 0, width + 62, 160);
        const QRect plot = timeline_plot_area(rect);
        ASSERT_EQ(plot.width(), width);
        const auto cols = timeline_columns({}, view, width);
        for (std::int64_t d : {std::int64_t(1), span / 7, span / 3 + 1, span - 2}) {
            const std::int64_t t = kFrom + d;
            const int c = timeline_column_of(view, width, t);
            ASSERT_GE(c, 0);
            ASSERT_LT(c, width);
            EXPECT_TRUE(cols[static_cast<std::size_t>(c)].from <= t &&
                        t < cols[static_cast<std::size_t>(c)].to)
                << d;
            EXPECT_TRUE(c == 0 || cols[static_cast<std::size_t>(c - 1)].to <= t) << d << ": not the first";
            // The drawn marker: its dashed line below the triangle, in that column and no other.
            const QImage img = draw(TimelineStrip{"Hop #1", {}, {t}, {}, {}}, view, rect);
            std::vector<int> marked;
            for (int x = 0; x < width; ++x)
                for (int y = plot.top() + 10; y <= plot.bottom(); ++y)
                    if (img.pixelColor(plot.left() + x, y) == TIMELINE_ALERT_COLOR) {
                        marked.push_back(x);
                        break;
                    }
            EXPECT_EQ(marked, std::vector<int>{c}) << d;
        }
        // Vertical grid lines (an empty strip: nothing drawn over them) sit on whole minutes.
        const QImage img = draw(TimelineStrip{"Hop #1", {}, {}, {}, {}}, view, rect);
        const int y = plot.top() + plot.height() / 8; // between the horizontal lines
        const std::int64_t offset = QDateTime::fromSecsSinceEpoch(kFrom).offsetFromUtc();
        int lines = 0;
        for (int x = 0; x < width; ++x) {
            if (img.pixelColor(plot.left() + x, y) != QColor(225, 225, 225))
                continue;
            ++lines;
            // The first column holding a whole minute.
            const auto& col = cols[static_cast<std::size_t>(x)];
            std::optional<std::int64_t> minute;
            for (std::int64_t t = col.from; t < col.to && !minute; ++t)
                if ((t + offset) % 60 == 0)
                    minute = t;
            ASSERT_TRUE(minute) << "grid line at column " << x << " holds no whole minute";
            EXPECT_EQ(timeline_column_of(view, width, *minute), x);
        }
        EXPECT_GT(lines, 0);
    }
}

TEST(TimelineRender, ColumnsAndTheirText) {
    const SeriesRange r = one_a_second(kFrom, kFrom + 20, kFrom + 10, kFrom + 15);
    const auto cols = timeline_columns(r, TimelineView{kFrom, kFrom + 20, std::nullopt}, 2);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[1].from, kFrom + 10);
    EXPECT_EQ(cols[1].rounds, 10);
    EXPECT_EQ(cols[1].lost, 5);
    EXPECT_EQ(cols[0].timed, 10);
    const QString text = timeline_column_text(cols[1]);
    EXPECT_TRUE(text.contains("loss 50.0% (5 of 10)")) << text.toStdString();
    EXPECT_TRUE(text.contains("min/avg/max")) << text.toStdString();
}

TEST(TimelineRender, RowLabelsKeepBothEndsOfALongAddress) {
    const QFontMetrics fm(QFont{});
    const QString v6 =
        timeline_hop_row_title({3, "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe", "core.example.test"});
    const QString v4 = timeline_hop_row_title({3, "198.51.100.7", "core.example.test"});
    const int width = fm.horizontalAdvance("#3  198.51.100.7  core");
    // A title that fits stays whole; one that does not loses the end of its name.
    EXPECT_EQ(timeline_row_label(fm, v4, 10000), v4);
    const QString cut4 = timeline_row_label(fm, v4, width);
    EXPECT_TRUE(cut4.startsWith("#3  198.51.100.7")) << cut4.toStdString();
    EXPECT_LE(fm.horizontalAdvance(cut4), width);
    // An address longer than the room keeps its start and its end, the name left out.
    const QString cut6 = timeline_row_label(fm, v6, width);
    EXPECT_TRUE(cut6.startsWith("#3  2001:")) << cut6.toStdString();
    EXPECT_TRUE(cut6.endsWith("fffe")) << cut6.toStdString();
    EXPECT_FALSE(cut6.contains("core")) << cut6.toStdString();
    EXPECT_LE(fm.horizontalAdvance(cut6), width);
}

} // namespace

CORVANE_GUI_TEST_MAIN()
