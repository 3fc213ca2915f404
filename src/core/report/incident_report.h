// The report of a target over a time range, for a provider: what the history database holds of it
// (the path with AS and organisation, each hop's loss and reply times, the analysis entries,
// alerts and route changes) and its rendering as one self-contained HTML file: the incidents first,
// then the path and the SIP probes with their figures, the picture (inline SVG, drawn by
// timeline_svg.h) and the analysis entries, one row per change of verdict. Pure functions apart
// from read_report_data, which opens its own read-only connection: safe on any thread.
#pragma once

#include "core/history/history_db.h"
#include "core/history/path_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Incident;

// One hop's (or SIP probe's) rounds over the range.
struct HopFigures {
    int hop = 0;    // 0: a SIP probe
    std::string ip; // the hop's address, or the SIP probe's series ("SIP UDP 192.0.2.10:5060")
    std::int64_t rounds = 0;
    std::int64_t lost = 0;
    std::optional<double> mean_ms; // as measured, where it was kept so
    std::optional<std::int64_t> min_ms, max_ms;
    // The least and greatest time as measured (the whole milliseconds where nothing finer was kept).
    std::optional<double> min_exact_ms, max_exact_ms;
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
    std::vector<HopFigures> sips;     // every SIP probe with rounds in the range, by name
    std::vector<HistoryEvent> events; // analysis entries, alerts, route changes, as they happened
};

// Reads the report of `target` (the key or the host) over [from, to) from the database at `path`;
// none with the reason in `error` when the database cannot be read.
std::optional<ReportData> read_report_data(const std::string& path, const std::string& target,
                                           std::int64_t from, std::int64_t to, std::string* error = nullptr);

// Text made safe for HTML element content and quoted attribute values.
std::string html_escape(const std::string& text);

// Escaped text with the analysis texts' emphasis ("**Remote provider/host**") made bold.
std::string markup_html(const std::string& text);

// An analysis text's verdict: the text with its figures left out, so that entries that differ only
// in their figures ("Alert hop loss 25.0%", "… 26.7%") have the same one.
std::string verdict_of(const std::string& text);

// One row of the report's analysis table: an entry, and for an analysis text the later entries
// that kept its verdict (how many, and the last one's time).
struct ReportEntry {
    HistoryEvent event;
    int repeats = 0;
    std::int64_t last = 0;
};
// The events as the report lists them: each analysis text whose verdict is that of the analysis
// text shown before it is folded into that row; alert lines, alerts, ends and route changes stay.
std::vector<ReportEntry> report_entries(const std::vector<HistoryEvent>& events);

// The whole HTML file; `svg` is the timeline picture as inline SVG (empty: none drawn), `incidents`
// the range's incidents (incidents.h) for the summary at the top.
std::string report_html(const ReportData& data, const std::string& svg,
                        const std::vector<Incident>& incidents);

} // namespace corvane
