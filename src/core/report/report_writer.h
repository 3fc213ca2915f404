// A target's report written as one self-contained HTML file, without a GUI toolkit: the facts,
// incidents and entries read from the history database (incident_report.h, incidents.h) with the
// "all hops" picture drawn as inline SVG (timeline_svg.h). Shared by the window's "Save Report…"
// and `corvane-cli report`. Opens its own read-only connection to the database: safe on any thread.
#pragma once

#include "core/report/incident_report.h"
#include "core/report/timeline_svg.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The rows of the report's picture: every hop of the path (or, with no path recorded, every hop
// series with rounds), then every SIP probe, with their seconds from the database over the
// report's range, the alerts on each and the target's route changes.
std::vector<PlotRow> report_rows(const ReportData& data, const std::string& db_path);

// The picture's range: what the rows and events hold within the report's range, with a margin.
struct ReportSpan {
    std::int64_t from = 0, to = 0;
};
ReportSpan report_span(const ReportData& data, const std::vector<PlotRow>& rows);

// Reads, draws and writes the report of `target` over [from, to) to `out_path`; none when written,
// else the reason.
std::optional<std::string> write_report_html(const std::string& db_path, const std::string& target,
                                             std::int64_t from, std::int64_t to, const std::string& out_path);

} // namespace corvane
