// A build without SQLite keeps no history on disk: the stores take rounds and drop them, and the
// readers say so.
#include "core/history/history_db.h"

namespace corvane {
namespace {

class DroppingSink final : public RoundSink {
public:
    void add_round(WallTime, const ProbeSample&) override {}
};

class NoStore final : public HistoryStore {
public:
    std::shared_ptr<RoundSink> sink(const HistorySeries&) override {
        return std::make_shared<DroppingSink>();
    }
    void flush() override {}
    void purge() override {}
};

const char* kNotBuilt = "this build keeps no history on disk (built without SQLite)";

} // namespace

bool history_supported() {
    return false;
}

std::unique_ptr<HistoryStore> open_history_store(HistoryOptions) {
    return std::make_unique<NoStore>();
}

HistoryRead read_history(const std::string&, const std::string&, std::int64_t, std::int64_t) {
    return {{}, kNotBuilt};
}

std::optional<SeriesRange> read_series_range(const std::string&, const HistorySeries&, std::int64_t,
                                             std::int64_t) {
    return std::nullopt;
}

HistoryRead read_minutes(const std::string&, const HistorySeries&, std::int64_t, std::int64_t) {
    return {{}, kNotBuilt};
}

std::optional<SeriesRange> read_timeline_range(const std::string&, const HistorySeries&, std::int64_t,
                                               std::int64_t) {
    return std::nullopt;
}

HistoryEvents read_events(const std::string&, const std::string&, std::int64_t, std::int64_t, bool) {
    return {{}, kNotBuilt};
}

std::vector<HistorySeries> read_series_list(const std::string&, const std::string&) {
    return {};
}

} // namespace corvane
