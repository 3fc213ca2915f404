// A target's incidents, from what the history database holds: each alert episode (an alert until
// the end of its episode, or still open) and each route change outside an episode, with the
// figures an operator reads first: how long, the worst loss of the alert hop in any minute, and
// the first hop of the path where the loss began. Pure once read; read_incidents opens its own
// read-only connection (any thread).
#pragma once

#include "core/report/incident_report.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Incident {
    std::string kind; // "alert" or "route"
    std::int64_t start = 0;
    std::optional<std::int64_t> end; // none: still open
    std::string series;              // the alerted series (a hop's address, or a SIP probe)
    std::optional<PathHop> alert_hop;
    std::optional<double> worst_loss_pc; // the alert hop's highest loss in one minute
    std::optional<PathHop> loss_began;   // the first hop whose loss comes near the alert hop's
    std::string text;                    // a route change's text
};

// The incidents in the events and rounds of a report's range, oldest first; an episode still
// open counts until `now`.
std::vector<Incident> build_incidents(const ReportData& data, const std::vector<HistoryRow>& rows,
                                      std::int64_t now);

// Reads the target's events and rounds over [from, to) and builds its incidents; none with the
// reason in `error` when the database cannot be read.
std::optional<std::vector<Incident>> read_incidents(const std::string& path, const std::string& target,
                                                    std::int64_t from, std::int64_t to, std::int64_t now,
                                                    std::string* error = nullptr);

// "1 h 05 min", "3 min 20 s", "12 s".
std::string duration_text(std::int64_t seconds);

} // namespace corvane
