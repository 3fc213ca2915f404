// The per-target diary of one run: every change of a target's analysis text and every alert
// line, stamped with the local time, kept in memory and written at once to the CSV log as an
// analysis row. A target keeps its latest ANALYSIS_HISTORY_LIMIT entries: a run of weeks with a
// flapping alert would otherwise grow without end, and every entry is also in the CSV log and the
// history database. Not thread-safe: owned and used by one thread (the session's).
#pragma once

#include "core/history/csv_log.h"
#include "core/platform/clock.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane {

struct AnalysisEntry {
    std::string ts;   // local time "%Y-%m-%d %H:%M:%S" when the entry was made
    std::string text; // the analysis text or alert line, unchanged

    friend bool operator==(const AnalysisEntry&, const AnalysisEntry&) = default;
};

// Far more than the pane shows at once; the oldest tenth goes when the list is full, so an entry
// costs no shift of the whole list.
inline constexpr std::size_t ANALYSIS_HISTORY_LIMIT = 2000;

class AnalysisHistory {
public:
    // `log` receives an analysis row per entry (none when null); it must outlive the history.
    explicit AnalysisHistory(const WallClock& clock = system_wall_clock(), CsvLog* log = nullptr)
        : clock_(clock), log_(log) {}

    // Called for every new entry, after it is stored (a window shows it, the CLI prints it).
    std::function<void(const std::string& key, const AnalysisEntry& entry)> on_entry;

    // Makes an entry when `text` differs from the target's `last_analysis_text`, which then takes
    // the text. True when an entry was made.
    bool set_once_per_change(const std::string& key, const std::string& text, std::string& last_analysis_text);

    // Makes an entry unconditionally; alert lines come here and leave the last text alone.
    void append_event(const std::string& key, const std::string& text);

    // The key's entries, oldest first (at most ANALYSIS_HISTORY_LIMIT); empty when it has none.
    const std::vector<AnalysisEntry>& entries(const std::string& key) const;

    // The history as the pane shows it: "[{ts}] {text}" and a line end per entry.
    std::string render(const std::string& key) const;

    // Empties the key's history; the key keeps an empty list.
    void clear(const std::string& key);

    // True when the key has a list, possibly empty.
    bool has(const std::string& key) const { return analysis_history.count(key) != 0; }

private:
    const WallClock& clock_;
    CsvLog* log_;
    std::map<std::string, std::vector<AnalysisEntry>> analysis_history;
};

} // namespace corvane
