// The report's picture without a GUI toolkit: the "all hops" timeline (one row per hop of the path,
// then one per SIP probe, on one reply-time scale per kind) as SVG text, to be placed inline in the
// report's HTML. It cuts time into pixel columns exactly as the window's renderer does (a round
// covers the seconds since the round before it) and uses its colours, so a report drawn here and
// the window's "All hops" view show the same picture. Pure functions: safe on any thread.
#pragma once

#include "core/history/sample_history.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The timeline's colours, as the window draws them.
struct PlotColor {
    int r = 0, g = 0, b = 0;
    friend bool operator==(const PlotColor&, const PlotColor&) = default;
};
inline constexpr PlotColor PLOT_LOSS_COLOR{214, 39, 40};
inline constexpr PlotColor PLOT_ALERT_COLOR{255, 127, 14};
inline constexpr PlotColor PLOT_RESOLVED_COLOR{44, 160, 44};
inline constexpr PlotColor PLOT_ROUTE_COLOR{148, 103, 189};
inline constexpr PlotColor PLOT_MEAN_COLOR{31, 90, 180};
inline constexpr PlotColor PLOT_BAND_COLOR{158, 194, 240};
// "#d62728".
std::string color_hex(PlotColor c);

// A round number of milliseconds at or above `ms` for the top of a reply-time axis (10 at least).
double plot_axis_ceiling(double ms);
// A reply-time axis label short enough for the margin: "250 ms", "1.5 s" (three significant digits).
std::string plot_axis_label(double ms);
// Seconds between time labels on `width` pixels of `span` seconds: the first step that leaves room.
std::int64_t plot_label_step(std::int64_t span, int width);

// What one pixel column holds: the rounds covering seconds [from, to).
struct PlotColumn {
    std::int64_t from = 0, to = 0;
    int rounds = 0, lost = 0;
    int timed = 0; // rounds' slots with a reply time
    double min = 0, max = 0, sum = 0;
    std::optional<double> mean() const { return timed ? std::optional<double>(sum / timed) : std::nullopt; }
};

// Seconds [from, to) cut into `width` columns, each with the rounds that cover it; a round covers
// the seconds since the round before it unless that gap is much longer than the one before (a stop).
std::vector<PlotColumn> plot_columns(const SeriesRange& range, std::int64_t from, std::int64_t to, int width);
// The first column whose seconds hold t (outside [0, width) when t is outside [from, to)).
int plot_column_of(std::int64_t from, std::int64_t to, int width, std::int64_t t);

// One row of the picture: a hop's or a SIP probe's seconds and its marks.
struct PlotRow {
    std::string title; // "#3  203.0.113.10  name", or the SIP probe's series
    int hop = 0;       // 0: a SIP probe
    SeriesRange range;
    std::vector<std::int64_t> alerts, resolved; // seconds since the epoch
    std::vector<std::int64_t> routes;           // the target's route changes
};

// Where the rows lie in a picture of `width`: the heading, a scale line per kind, rows of
// PLOT_ROW_HEIGHT, the time labels and the legend.
inline constexpr int PLOT_ROW_HEIGHT = 36;
inline constexpr int PLOT_LABEL_WIDTH = 190;

// The whole picture: the heading with the time range, the hop rows on one reply-time scale, the
// SIP rows on another, and the legend. Every text is escaped.
std::string timeline_rows_svg(const std::string& heading, const std::vector<PlotRow>& rows, std::int64_t from,
                              std::int64_t to, int width = 1200);

} // namespace corvane
