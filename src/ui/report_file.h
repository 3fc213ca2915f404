// The window's "Save Report…": the target's report as one self-contained HTML file, written by the
// core (core/report/report_writer.h, its picture as inline SVG), so that the window and
// `corvane-cli report` write the same file. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// Reads, draws and writes the report of `target` over [from, to) to `out_path`; none when written,
// else the reason.
std::optional<std::string> write_report_file(const std::string& db_path, const std::string& target,
                                             std::int64_t from, std::int64_t to, const std::string& out_path);

} // namespace corvane
