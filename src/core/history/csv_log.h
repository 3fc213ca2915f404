// The CSV event log: one file of 17-column rows (summaries, alerts, analysis entries) under one
// header row, appended to across runs and never rewritten. Every write opens, appends and closes,
// and reaches the file whole or not at all: a write that fails part-way (a full disk) is cut back
// to where it began, so the next row starts on a line of its own.
// Not thread-safe: one owner (the session's thread) does all the writing.
#pragma once

#include "core/probing/target_view.h"
#include "core/platform/clock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::size_t CSV_FIELDS = 17;
using CsvRow = std::array<std::string, CSV_FIELDS>;

inline constexpr std::array<std::string_view, CSV_FIELDS> CSV_HEADER = {
    "timestamp", "type",       "target",     "hop_or_port", "ip",         "proto",
    "name_or_status", "asn",   "org",        "win_loss%",   "avg_rtt_ms", "p95_rtt_ms",
    "jitter_ms", "sent_total", "loss_total%", "event",      "analysis"};

inline constexpr std::string_view LOG_WRITE_FAILED = "Log write failed: ";
// The one line, once writing works again, that counts the rows lost while it did not.
inline constexpr std::string_view LOG_WRITE_RESUMED = "Log write resumed: {n} rows were lost";
inline constexpr std::string_view LOG_WRITE_RESUMED_ONE = "Log write resumed: 1 row was lost";

// One row as the file holds it: comma-separated, a field quoted only when it holds a comma, a
// double quote, CR or LF (inner quotes doubled), ending in CR LF.
std::string csv_line(const CsvRow& row);
// The same, appended to `out`.
void append_csv_line(std::string& out, const CsvRow& row);
std::string csv_header_line();

// The five row kinds. `ts` is the tick time (summaries, alerts) or the entry's time (analysis).
CsvRow icmp_summary_row(const std::string& ts, const std::string& key, const HopView& m,
                        const std::string& network_choice);
CsvRow sip_summary_row(const std::string& ts, const std::string& key, const SipView& p,
                       const std::string& sip_server_ip, const std::string& network_choice);
CsvRow icmp_alert_row(const std::string& ts, const std::string& key, const HopView& m);
CsvRow sip_alert_row(const std::string& ts, const std::string& key, const SipView& p,
                     const std::string& sip_server_ip);
CsvRow analysis_row(const std::string& ts, const std::string& key, const std::string& text);

// The rows of one tick, as the file will hold them.
struct CsvBatch {
    std::string text;
    std::size_t rows = 0;
    void add(const CsvRow& row) {
        append_csv_line(text, row);
        ++rows;
    }
    bool empty() const { return rows == 0; }
    // Keeps the buffer for the next tick.
    void clear() {
        text.clear();
        rows = 0;
    }
};

// The summary pass of one target: when it runs and its own clock reading is its first in a new
// minute, queues one icmp row per hop monitor, then one sip row per probe. `previous_minute` is
// the minute (since the epoch) of its previous tick while it ran; without one, only a reading in
// the first second of a minute is a new minute. Returns the minute of this reading for a running
// target (the next tick's `previous_minute`), none for a stopped one.
std::optional<std::int64_t> queue_summary_rows(const TargetView& tw, const std::string& tick_ts, const WallClock& clock,
                                               std::optional<std::int64_t> previous_minute,
                                               std::vector<CsvRow>& queue);
std::optional<std::int64_t> queue_summary_rows(const TargetView& tw, const std::string& tick_ts, const WallClock& clock,
                                               std::optional<std::int64_t> previous_minute, CsvBatch& queue);

class CsvLog {
public:
    explicit CsvLog(std::string path = {}) : csv_path(std::move(path)) {}

    // Every write goes to the value this has at that moment (UTF-8).
    std::string csv_path;

    // The start-up check: takes the configured path, creates its missing folders and, when
    // nothing existed there, the file with its header row. Returns the failure's description.
    std::optional<std::string> _ensure_csv(const std::string& csv_log_path);

    // The batch of one tick, in one write; nothing for an empty batch. Returns the status line
    // "Log write failed: {e}" on failure, the batch then being dropped.
    std::optional<std::string> append_rows(const std::vector<CsvRow>& rows);
    std::optional<std::string> append_batch(const CsvBatch& rows);

    // One analysis row, written at once; false when it could not be written.
    bool write_analysis_row(const std::string& ts, const std::string& key, const std::string& text);

    // Once, after the first write that worked following failed ones: "Log write resumed: {n} rows
    // were lost", {n} counting the rows of the failed batches and analysis rows. Otherwise none.
    std::optional<std::string> take_resumed_report();

private:
    // Appends `data` (`rows` rows) whole or not at all; a file that this creates (with its folders)
    // gets the header first.
    std::optional<std::string> append(const std::string& data, std::size_t rows);

    std::size_t lost_rows_ = 0;          // since the last write that worked
    std::optional<std::string> resumed_; // the report not yet taken
};

} // namespace corvane
