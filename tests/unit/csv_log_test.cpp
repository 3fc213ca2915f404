#include "core/history/csv_log.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

using test::loss_stats;
using test::window_stats;

const std::string kHeader = "timestamp,type,target,hop_or_port,ip,proto,name_or_status,asn,org,win_loss%,"
                            "avg_rtt_ms,p95_rtt_ms,jitter_ms,sent_total,loss_total%,event,analysis\r\n";

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// One field of a row as the file holds it.
std::string csv_row_field(const CsvRow& r, std::size_t i) {
    CsvRow one;
    one[0] = r[i];
    const std::string line = csv_line(one);
    return line.substr(0, line.size() - (CSV_FIELDS - 1) - 2);
}

TEST(CsvLog, HeaderAndQuoting) {
    EXPECT_EQ(csv_header_line(), kHeader);
    CsvRow r;
    r[0] = "a,b";
    r[1] = "say \"x\"";
    r[2] = "two\nlines";
    r[3] = "cr\r";
    r[4] = " lead";
    r[16] = "plain; text.";
    EXPECT_EQ(csv_line(r), "\"a,b\",\"say \"\"x\"\"\",\"two\nlines\",\"cr\r\", lead,,,,,,,,,,,,plain; text.\r\n");
}

TEST(CsvLog, SummaryRows) {
    const HopInfo hop{3, "198.51.100.3", "r3.example"};
    auto who = std::make_shared<const WhoisInfo>(WhoisInfo{"64500", "Example, Inc.", "EX"});
    struct Case {
        ProbeStats stats;
        std::shared_ptr<const WhoisInfo> whois;
        std::string tail;
    } cases[] = {
        // Every ping lost: 100.0 and empty time fields.
        {loss_stats(60, 60), nullptr, ",,100.0,,,,60,100.0,summary,\r\n"},
        // No samples yet.
        {ProbeStats{}, nullptr, ",,0.0,,,,0,0.0,summary,\r\n"},
        // Jitter exactly 0 is an empty field; a whole mean stays whole; one-decimal loss.
        {window_stats(1, {10, 10, 10, 10, 10, 10, 10, 10, 10}), who,
         "64500,\"Example, Inc.\",10.0,10,10.0,,10,10.0,summary,\r\n"},
        {window_stats(0, {10, 11, 13}), nullptr, ",,0.0,11.3,12.8,1.5,3,0.0,summary,\r\n"},
    };
    for (const auto& c : cases) {
        const std::string line = csv_line(icmp_summary_row("2024-05-06 07:08:00", "t [1]", HopView{hop, c.stats, c.whois}, "Voice"));
        EXPECT_EQ(line, "2024-05-06 07:08:00,icmp,t [1],3,198.51.100.3,ICMP-Voice,r3.example," + c.tail);
    }
    // Before the probe's first result: an empty status.
    const SipView probe{"192.0.2.10", 5061, "TCP", ProbeStats{}};
    EXPECT_EQ(csv_line(sip_summary_row("ts", "t [1]", probe, "192.0.2.10", "Auto")),
              "ts,sip,t [1],5061,192.0.2.10,SIP-Auto,,,,0.0,,,,0,0.0,summary,\r\n");
}

// Text from other people's servers that a spreadsheet would run as a formula starts with ' in
// the columns that carry it; our own texts and numbers stay as they are.
TEST(CsvLog, OutsideTextCannotStartAFormula) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\r=x", "\"'\r=x\""},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string f = c.field;
        const HopInfo hop{1, "192.0.2.1", c.text};
        auto who = std::make_shared<const WhoisInfo>(WhoisInfo{c.text, c.text, ""});
        EXPECT_EQ(csv_line(icmp_summary_row("ts", "t [1]", HopView{hop, ProbeStats{}, who}, "Auto")),
                  "ts,icmp,t [1],1,192.0.2.1,ICMP-Auto," + f + "," + f + "," + f + ",0.0,,,,0,0.0,summary,\r\n");
        EXPECT_EQ(csv_line(icmp_alert_row("ts", "t [1]", HopView{hop, ProbeStats{}, who})),
                  "ts,icmp,t [1],1,192.0.2.1,ICMP-ALERT," + f + ",,,0.0,,,,0,0.0,alert,ICMP alert\r\n");
        const SipView probe{"192.0.2.10", 5060, "UDP", window_stats(0, {}, c.text)};
        EXPECT_EQ(csv_row_field(sip_summary_row("ts", "t [1]", probe, "192.0.2.10", "Auto"), 6), f);
        EXPECT_EQ(csv_row_field(sip_alert_row("ts", "t [1]", probe, "192.0.2.10"), 6), f);

        // The tick's batch writes the same bytes as the rows, with and without a record and figures.
        TargetView tw;
        tw.key = "t [1]";
        tw.running = true;
        tw.sip_server_ip = "192.0.2.10";
        tw.monitors = {HopView{hop, loss_stats(1, 7), who}, HopView{{2, "192.0.2.2", ""}, ProbeStats{}, nullptr}};
        tw.sip_monitors = {probe};
        const test::ManualClock clock(1'700'000'040.0);
        std::vector<CsvRow> rows;
        CsvBatch batch;
        queue_summary_rows(tw, "ts", clock, std::nullopt, rows);
        queue_summary_rows(tw, "ts", clock, std::nullopt, batch);
        std::string text;
        for (const CsvRow& r : rows)
            text += csv_line(r);
        EXPECT_EQ(batch.rows, 3u);
        EXPECT_EQ(batch.text, text);
    }
}

TEST(CsvLog, SummaryPassOnTheMinuteInOrder) {
    TargetView tw;
    tw.key = "t [1]";
    tw.running = true;
    tw.network_choice = "Internet";
    tw.sip_server_ip = "192.0.2.10";
    for (int i = 1; i <= 2; ++i)
        tw.monitors.push_back(HopView{HopInfo{i, "192.0.2." + std::to_string(i), ""}, loss_stats(0, 5), nullptr});
    tw.sip_monitors = {SipView{"192.0.2.10", 5060, "UDP", loss_stats(0, 5)},
                       SipView{"192.0.2.10", 5060, "TCP", loss_stats(0, 5)}};

    test::ManualClock clock(1'700'000'040.0); // divisible by 60
    std::vector<CsvRow> queue;
    // Without an earlier tick, only the first second of a minute is a new one.
    std::optional<std::int64_t> minute = queue_summary_rows(tw, "tick", clock, std::nullopt, queue);
    ASSERT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue[0][3] + queue[0][1], "1icmp");
    EXPECT_EQ(queue[1][3] + queue[1][1], "2icmp");
    EXPECT_EQ(queue[2][5] + queue[2][1], "SIP-Internetsip");
    EXPECT_EQ(queue[3][3], "5060");
    for (const auto& r : queue)
        EXPECT_EQ(r[0], "tick");
    clock.set(1'700'000'041.0);
    EXPECT_EQ(queue_summary_rows(tw, "tick", clock, std::nullopt, queue), minute);
    EXPECT_EQ(queue.size(), 4u);

    // Ticks a little over a second apart, and one minute's first second falls between two of them:
    // each minute still gets exactly one set, at its first tick, with that tick's time.
    queue.clear();
    int sets = 0;
    std::vector<std::string> stamps;
    for (double t = 1'700'000'041.0; t < 1'700'000'041.0 + 190; t += 1.013) {
        clock.set(t);
        const std::size_t before = queue.size();
        minute = queue_summary_rows(tw, std::to_string(t), clock, minute, queue);
        if (queue.size() > before) {
            ++sets;
            stamps.push_back(queue.back()[0]);
        }
    }
    EXPECT_EQ(sets, 3); // minutes from ...100, ...160 and ...220
    ASSERT_EQ(stamps.size(), 3u);
    EXPECT_EQ(stamps[0].substr(0, 11), "1700000100.");
    EXPECT_EQ(stamps[1].substr(0, 11), "1700000160.");
    EXPECT_EQ(stamps[2].substr(0, 11), "1700000220.");

    // The :00 second skipped: 59.9 then 01.0 of the next minute.
    queue.clear();
    clock.set(1'700'000'279.9);
    minute = queue_summary_rows(tw, "a", clock, minute, queue);
    clock.set(1'700'000'281.0);
    minute = queue_summary_rows(tw, "b", clock, minute, queue);
    ASSERT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue[0][0], "b");

    // A stopped target queues nothing and forgets its minute.
    tw.running = false;
    clock.set(1'700'000'340.0);
    EXPECT_EQ(queue_summary_rows(tw, "tick", clock, minute, queue), std::nullopt);
    EXPECT_EQ(queue.size(), 4u);
}

TEST(CsvLog, StartUpCheckWritesTheHeaderOnlyForANewFile) {
    test::TempDir dir;
    CsvLog log;
    // Nothing there: folders and file are created, header first.
    const std::string fresh = dir.file("a/b/log.csv");
    EXPECT_FALSE(log._ensure_csv(fresh));
    EXPECT_EQ(log.csv_path, fresh);
    EXPECT_EQ(read_all(fresh), kHeader);
    EXPECT_FALSE(log._ensure_csv(fresh));
    EXPECT_EQ(read_all(fresh), kHeader);

    // An existing file, even an empty one, is left as it is.
    write_file(dir.file("empty.csv"), "");
    EXPECT_FALSE(log._ensure_csv(dir.file("empty.csv")));
    EXPECT_EQ(read_all(dir.file("empty.csv")), "");
    write_file(dir.file("old.csv"), "old\r\n");
    EXPECT_FALSE(log._ensure_csv(dir.file("old.csv")));
    ASSERT_FALSE(log.append_rows({analysis_row("ts", "k", "x")}));
    EXPECT_EQ(read_all(dir.file("old.csv")), "old\r\nts,analysis,k,,,,,,,,,,,,,analysis,x\r\n");

    // A folder standing at the path: a failure is reported, nothing is thrown.
    std::filesystem::create_directory(dir.file("folder.csv"));
    EXPECT_TRUE(log._ensure_csv(dir.file("folder.csv")));
}

TEST(CsvLog, BatchWriteCreatesWithHeaderAndReportsFailures) {
    test::TempDir dir;
    CsvLog log;
    ASSERT_FALSE(log._ensure_csv(dir.file("log.csv")));
    const std::vector<CsvRow> batch = {analysis_row("t1", "k", "one"), analysis_row("t1", "k", "two")};
    EXPECT_FALSE(log.append_rows({})); // an empty batch writes nothing
    ASSERT_FALSE(log.append_rows(batch));
    EXPECT_EQ(read_all(dir.file("log.csv")),
              kHeader + "t1,analysis,k,,,,,,,,,,,,,analysis,one\r\nt1,analysis,k,,,,,,,,,,,,,analysis,two\r\n");

    // The path changed to a file in a folder that does not exist: created, header first.
    log.csv_path = dir.file("new/dir/log.csv");
    ASSERT_FALSE(log.append_rows(batch));
    EXPECT_EQ(read_all(log.csv_path), read_all(dir.file("log.csv")));
    EXPECT_TRUE(log.write_analysis_row("t2", "k", "three"));
    EXPECT_EQ(read_all(log.csv_path).find(kHeader, 1), std::string::npos); // never twice

    // A path that cannot be written: the status line, and the next write succeeds once it can.
    // The rows lost meanwhile, batches and analysis rows alike, are counted in one line, once.
    EXPECT_EQ(log.take_resumed_report(), std::nullopt);
    write_file(dir.file("blocker"), "x");
    log.csv_path = dir.file("blocker/log.csv");
    const auto err = log.append_rows(batch);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("Log write failed: ", 0), 0u) << *err;
    EXPECT_GT(err->size(), std::string("Log write failed: ").size());
    EXPECT_FALSE(log.write_analysis_row("t3", "k", "lost"));
    EXPECT_TRUE(log.append_rows(batch));
    EXPECT_EQ(log.take_resumed_report(), std::nullopt);
    std::filesystem::remove(dir.file("blocker"));
    EXPECT_FALSE(log.append_rows(batch));
    EXPECT_EQ(read_all(log.csv_path), read_all(dir.file("log.csv")));
    EXPECT_EQ(log.take_resumed_report(), "Log write resumed: 5 rows were lost");
    EXPECT_EQ(log.take_resumed_report(), std::nullopt);
    EXPECT_TRUE(log.write_analysis_row("t4", "k", "kept"));
    EXPECT_EQ(log.take_resumed_report(), std::nullopt);
}

} // namespace
} // namespace corvane
