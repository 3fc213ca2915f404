#include "core/history/analysis_history.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AnalysisHistory, OncePerChangeRecordsEveryChange) {
    test::ManualClock clock;
    AnalysisHistory h(clock);
    std::vector<std::pair<std::string, AnalysisEntry>> seen;
    h.on_entry = [&](const std::string& key, const AnalysisEntry& e) { seen.emplace_back(key, e); };

    std::string last; // the target's last analysis text, empty at creation
    const std::string ts0 = local_timestamp(clock.now());
    EXPECT_TRUE(h.set_once_per_change("a [1]", "A", last));
    EXPECT_FALSE(h.set_once_per_change("a [1]", "A", last));
    clock.advance(1);
    EXPECT_TRUE(h.set_once_per_change("a [1]", "B", last));
    clock.advance(1);
    EXPECT_TRUE(h.set_once_per_change("a [1]", "A", last));
    EXPECT_EQ(last, "A");

    const auto& entries = h.entries("a [1]");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (AnalysisEntry{ts0, "A"}));
    EXPECT_EQ(entries[1].text, "B");
    EXPECT_EQ(entries[2].text, "A");
    EXPECT_NE(entries[0].ts, entries[2].ts);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].first, "a [1]");
    EXPECT_EQ(seen[1].second, entries[1]);
    EXPECT_EQ(h.render("a [1]"), "[" + entries[0].ts + "] A\n[" + entries[1].ts + "] B\n[" + entries[2].ts + "] A\n");
    EXPECT_TRUE(h.entries("other").empty());
    EXPECT_EQ(h.render("other"), "");
}

TEST(AnalysisHistory, AnAlertLineIsAnEntryButNotTheLastText) {
    test::ManualClock clock;
    AnalysisHistory h(clock);
    std::string last;
    h.set_once_per_change("k", "A", last);
    h.append_event("k", "[ICMP ALERT] k \xE2\x80\x94 ...");
    EXPECT_EQ(last, "A");
    // The unchanged text is not recorded again after the alert line.
    EXPECT_FALSE(h.set_once_per_change("k", "A", last));
    ASSERT_EQ(h.entries("k").size(), 2u);
    EXPECT_EQ(h.entries("k")[1].text, "[ICMP ALERT] k \xE2\x80\x94 ...");
}

TEST(AnalysisHistory, ClearingKeepsAnEmptyList) {
    AnalysisHistory h;
    std::string last;
    h.set_once_per_change("k", "A", last);
    h.append_event("j", "other");
    h.clear("k");
    EXPECT_TRUE(h.has("k"));
    EXPECT_TRUE(h.entries("k").empty());
    EXPECT_EQ(h.render("k"), "");
    EXPECT_EQ(h.entries("j").size(), 1u);
    h.clear("never-seen");
    EXPECT_TRUE(h.has("never-seen"));
    // Entries after clearing start a new list.
    h.append_event("k", "B");
    EXPECT_EQ(h.entries("k").size(), 1u);
}

// A flapping alert for weeks: the list stays bounded, keeps the newest entries in order, and
// every entry still reaches the observer; other targets keep theirs.
TEST(AnalysisHistory, KeepsABoundedNumberOfTheNewestEntriesPerTarget) {
    AnalysisHistory h;
    std::size_t seen = 0;
    h.on_entry = [&](const std::string&, const AnalysisEntry&) { ++seen; };
    h.append_event("quiet", "only");
    const std::size_t made = ANALYSIS_HISTORY_LIMIT * 5 + 7;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < made; ++i) {
        h.append_event("flap", std::to_string(i));
        largest = std::max(largest, h.entries("flap").size());
    }
    EXPECT_EQ(seen, made + 1);
    EXPECT_EQ(largest, ANALYSIS_HISTORY_LIMIT);
    const auto& kept = h.entries("flap");
    ASSERT_GE(kept.size(), ANALYSIS_HISTORY_LIMIT * 9 / 10);
    for (std::size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i].text, std::to_string(made - kept.size() + i));
    ASSERT_EQ(h.entries("quiet").size(), 1u);
}

TEST(AnalysisHistory, EveryEntryIsWrittenAsAnAnalysisRowAtOnce) {
    test::TempDir dir;
    test::ManualClock clock;
    CsvLog log;
    ASSERT_FALSE(log._ensure_csv(dir.file("log.csv")));
    AnalysisHistory h(clock, &log);
    std::string last;
    h.set_once_per_change("8.8.8.8 [1]", "Voice impact: Good.; Browsing impact: Normal.", last);
    h.append_event("8.8.8.8 [1]", "Browsing impact: Poor: slow loads, retries, occasional timeouts.");
    const std::string ts = local_timestamp(clock.now());
    EXPECT_EQ(read_all(dir.file("log.csv")),
              csv_header_line() + ts + ",analysis,8.8.8.8 [1],,,,,,,,,,,,,analysis,Voice impact: Good.; Browsing impact: Normal.\r\n" +
                  ts + ",analysis,8.8.8.8 [1],,,,,,,,,,,,,analysis,\"Browsing impact: Poor: slow loads, retries, occasional timeouts.\"\r\n");

    // A log that cannot be written loses the row, not the entry.
    std::ofstream(dir.file("blocker")) << "x";
    log.csv_path = dir.file("blocker/sub/log.csv");
    h.append_event("8.8.8.8 [1]", "C");
    EXPECT_EQ(h.entries("8.8.8.8 [1]").back().text, "C");
}

} // namespace
} // namespace corvane
