// A target's report as one self-contained HTML file: the facts and entries read from the history
// database (core/report/incident_report.h) with the "all hops" timeline drawn by the renderer and
// embedded as a PNG. Shared by the window's "Save Report…" and `corvane-cli report`. QtGui only;
// needs a QGuiApplication for the text in the picture. Safe on any thread that may paint on a
// QImage.
#pragma once

#include "core/report/incident_report.h"
#include "ui/timeline_render.h"

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The rows of the report's picture: every hop of the path (or, with no path recorded, every hop
// series with rounds), their rounds from the database over the report's range, the alerts on each
// and the target's route changes.
std::vector<TimelineStrip> report_strips(const ReportData& data, const std::string& db_path);
// The picture's range: what the strips and events hold within the report's range, with a margin.
TimelineView report_view(const ReportData& data, const std::vector<TimelineStrip>& strips);
QImage report_image(const ReportData& data, const std::string& db_path, int width = 1200);

// Reads, draws and writes the report of `target` over [from, to) to `out_path`; none when written,
// else the reason.
std::optional<std::string> write_report_file(const std::string& db_path, const std::string& target,
                                             std::int64_t from, std::int64_t to, const std::string& out_path);

} // namespace corvane
