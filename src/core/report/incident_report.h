// The report of a target over a time range, for a provider: what the history database holds of it
// (the path with AS and organisation, each hop's loss and reply times, the analysis entries,
// alerts and route changes) and its rendering as one self-contained HTML file. The picture is
// drawn by the caller (the timeline renderer) and handed in as PNG bytes. Pure functions apart
// from read_report_data, which opens its own read-only connection: safe on any thread.
#pragma once

#include "core/history/history_db.h"
#include "core/history/path_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One hop's rounds over the range.
struct HopFigures {
    int hop = 0;
    std::string ip;
    std::int64_t rounds = 0;
    std::int64_t lost = 0;
    std::optional<double> mean_ms;
    std::optional<std::int64_t> min_ms, max_ms;
};

struct ReportData {
    std::string target; // as asked for: the key or the host
    std::string key;    // the window's key, when the database names one
    std::string host;
    std::int64_t from = 0, to = 0; // seconds since the epoch [from, to)
    std::int64_t made = 0;         // when the report was made
    std::optional<PathRecord> path;
    std::int64_t path_second = 0;     // when that path was seen
    std::vector<HopFigures> hops;     // every hop series with rounds in the range, by hop number
    std::vector<HistoryEvent> events; // analysis entries, alerts, route changes, as they happened
};

// Reads the report of `target` (the key or the host) over [from, to) from the database at `path`;
// none with the reason in `error` when the database cannot be read.
std::optional<ReportData> read_report_data(const std::string& path, const std::string& target,
                                           std::int64_t from, std::int64_t to, std::string* error = nullptr);

// Text made safe for HTML element content and quoted attribute values.
std::string html_escape(const std::string& text);

// The whole HTML file; `png` is the timeline picture (empty: none drawn).
std::string report_html(const ReportData& data, const std::string& png);

} // namespace corvane
