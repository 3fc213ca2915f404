#include "core/history/analysis_history.h"

namespace corvane {

bool AnalysisHistory::set_once_per_change(const std::string& key, const std::string& text,
                                          std::string& last_analysis_text) {
    if (text == last_analysis_text)
        return false;
    last_analysis_text = text;
    append_event(key, text);
    return true;
}

void AnalysisHistory::append_event(const std::string& key, const std::string& text) {
    AnalysisEntry entry{local_timestamp(clock_.now()), text};
    auto& list = analysis_history[key];
    if (list.size() >= ANALYSIS_HISTORY_LIMIT)
        list.erase(list.begin(), list.begin() + ANALYSIS_HISTORY_LIMIT / 10);
    list.push_back(entry);
    if (on_entry)
        on_entry(key, entry);
    // A row that cannot be written is lost; the entry stays.
    if (log_)
        log_->write_analysis_row(entry.ts, key, entry.text);
}

const std::vector<AnalysisEntry>& AnalysisHistory::entries(const std::string& key) const {
    static const std::vector<AnalysisEntry> none;
    auto it = analysis_history.find(key);
    return it == analysis_history.end() ? none : it->second;
}

std::string AnalysisHistory::render(const std::string& key) const {
    std::string out;
    for (const auto& e : entries(key)) {
        out += '[';
        out += e.ts;
        out += "] ";
        out += e.text;
        out += '\n';
    }
    return out;
}

void AnalysisHistory::clear(const std::string& key) { analysis_history[key].clear(); }

} // namespace corvane
