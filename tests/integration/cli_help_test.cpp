// What corvane-cli says about itself holds: every command's --help gives each of its options with
// its default and the exit status, the README and the manual page give monitor's exit status as
// --help does; history export tells an unknown target from an empty range and gives a second's
// row its min, max and p95; --sip belongs to the target it follows. Probes go to loopback only.
#include "core/history/history_db.h"

#include "support/common/analysis_support.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::shell;

// Runs the built corvane-cli through the shell. `args` is appended as it stands, so a caller
// quotes its own values and adds `2>&1` when the error text has to be in the returned output.
// Without `rc` the exit status is dropped.
std::string cli(const std::string& args, int* rc = nullptr) {
    const auto r = shell("'" CORVANE_CLI_PATH "' " + args);
    if (rc)
        *rc = r.rc;
    return r.output;
}

// A file that cannot be opened gives an empty string and no error; the searches for expected text
// then fail in its place.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs of blanks and line breaks as one blank.
std::string flat(const std::string& text) {
    // Wrapped prose can be compared this way: "ended\n  while" becomes "ended while". Blanks at
    // either end shrink to one but stay.
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

TEST(CliHelp, EveryCommandGivesEachOptionWithItsDefaultAndTheExitStatus) {
    int rc = 0;
    const std::string all = cli("--help 2>&1", &rc);
    ASSERT_EQ(rc, 0) << all;
    std::vector<std::string> commands;
    // The command list is taken from the general help: exactly two blanks at a line start, a
    // lower-case name and a blank. With `multiline`, ^ matches at each line and not just at the
    // start of the text; lines indented deeper do not match.
    const std::regex command_line("^  ([a-z]+) ", std::regex::ECMAScript | std::regex::multiline);
    for (std::sregex_iterator it(all.begin(), all.end(), command_line), end; it != end; ++it)
        commands.push_back((*it)[1]);
    // Without this lower bound, a help text in another layout would give an empty list and the
    // loop below would pass with nothing tested.
    ASSERT_GE(commands.size(), 8u) << all;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const std::string help = cli(command + " --help 2>&1", &rc);
        EXPECT_EQ(rc, 0) << help;
        // The options looked up below come from this first line. Without a line break, find()
        // gives npos and substr() takes the whole text.
        const std::string usage = help.substr(0, help.find('\n'));
        // rfind() with position 0 looks at the start alone, so this asks whether the line begins
        // with the usage of this very command.
        ASSERT_EQ(usage.rfind("usage: corvane-cli " + command, 0), 0u) << help;
        EXPECT_NE(help.find("\nExit status: 0 "), std::string::npos) << help;
        // Each option of the usage line has a line of its own that gives its default (or says that
        // it must be given).
        std::set<std::string> options;
        // The match ends at the first character an option cannot hold, such as a blank or a
        // bracket. The set folds an option that the usage line names twice.
        const std::regex option("--[a-z][a-z0-9.-]*");
        for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it)
            options.insert(it->str());
        for (const std::string& o : options) {
            // Two blanks, perhaps a short form such as "-c, ", then the option with its dots
            // escaped. The blank or line break required after it keeps --sip from matching the
            // line of --sip-ports. The last group takes in a continuation line indented by four or
            // more blanks, so a default that stands there counts too.
            const std::regex line("^  (-[a-z], )?" + std::regex_replace(o, std::regex("\\."), "\\.") +
                                      "[ \\n][^\\n]*(\\n {4,}[^\\n]*)?",
                                  std::regex::ECMAScript | std::regex::multiline);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(help, m, line, std::regex_constants::match_default)) << o << "\n"
                                                                                               << help;
            const std::string text = m.str();
            EXPECT_TRUE(text.find("(default: ") != std::string::npos ||
                        text.find("(required") != std::string::npos)
                << text;
        }
    }
    // The defaults monitor names are the ones it runs with.
    const std::string monitor = cli("monitor --help 2>&1");
    // Each line is compared up to its line break, so a changed default, a shifted column or text
    // added at the end fails.
    for (const char* line :
         {"  --threshold PCT       loss threshold in percent, 0 to 100 (default: 10)",
          "  --window N            probes per statistics window, at least 5 (default: 60)",
          "  --hyst N/K            alert when N of the last K evaluations breached (default: 3/5)",
          "  --retrace S           trace again every S seconds; 0: never (default: 300)"})
        EXPECT_NE(monitor.find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_NE(
        monitor.find("An alert can fire at the earliest once the alert hop's window holds half its size"),
        std::string::npos);
}

TEST(CliHelp, TheReadmeAndTheManualPageGiveMonitorsExitStatusAsHelpDoes) {
    const std::string help = cli("monitor --help 2>&1");
    const auto at = help.find("Exit status: ");
    ASSERT_NE(at, std::string::npos);
    // The whole status text has to stand on one line of the help. If no line break follows, the
    // count is far too large and substr() stops at the end of the text.
    const std::string status = help.substr(at, help.find('\n', at) - at);
    // Two steps up from the fixtures folder is the source root: "/r/tests/fixtures" gives "/r". A
    // trailing slash in the macro would use up one of the steps.
    const fs::path root = fs::path(CORVANE_FIXTURES_DIR).parent_path().parent_path();
    // Both sides are flattened because the README may wrap the sentence at other places than the
    // help does.
    const std::string readme = flat(read_text(root / "README.md"));
    EXPECT_NE(readme.find(flat(status)), std::string::npos) << status;
    // A target that was never traced is status 3, so the README must not give 1 for it as well.
    EXPECT_EQ(readme.find("1 when no target could be traced"), std::string::npos);
    // The manual page's EXIT STATUS: each code of --help with its entry; 3 for a target never traced.
    const std::string man = read_text(root / "packaging/linux/corvane-cli.1");
    const auto section = man.find(".SH EXIT STATUS");
    ASSERT_NE(section, std::string::npos);
    // The search for the next heading starts behind this section's own ".SH"; otherwise it would
    // find itself and the section would be empty. If this is the last section, the text runs to
    // the end of the page.
    const std::string exits = man.substr(section, man.find(".SH", section + 3) - section);
    for (const char* code : {"0", "1", "2", "3"}) {
        // Status 0 opens the sentence and the others follow a semicolon, so 0 is sought as "Exit
        // status: 0 " and 2 as "; 2 ".
        const std::string given =
            std::string(code) == "0" ? "Exit status: 0 " : std::string("; ") + code + " ";
        EXPECT_NE(status.find(given), std::string::npos) << code;
        // In the manual page the code stands alone on a bold line. The line break after it keeps a
        // longer entry that begins with the same digit from matching.
        EXPECT_NE(exits.find(std::string(".B ") + code + "\n"), std::string::npos) << code;
    }
    EXPECT_NE(flat(exits).find("3 monitor ended while a target had never been traced"), std::string::npos)
        << exits;
    EXPECT_NE(status.find("3 a target was never traced"), std::string::npos) << status;
}

TEST(CliHelp, HistoryExportTellsAnUnknownTargetAndFillsASecondsFigures) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    test::TempDir dir;
    const std::string db = (dir.path() / "history.db").string();
    // 1,700,000,000 is 2023-11-14 22:13:20 UTC, inside the range exported below. The manual clock
    // makes the stored seconds the same on every run.
    test::ManualClock clock{1'700'000'000.0};
    {
        // This block ends the sink and the store before the CLI, a process of its own, opens the
        // same file.
        HistoryOptions o;
        o.path = db;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        auto store = open_history_store(o);
        auto hop = store->sink({"192.0.2.1 [1]", "192.0.2.1", "192.0.2.1", 1});
        // Three rounds one second apart: 20 ms, a loss without a time, 22 ms. They give the three
        // rows expected below.
        for (int i = 0; i < 3; ++i) {
            hop->add_round(clock.now(),
                           {i != 1, i != 1 ? std::optional<std::int64_t>(20 + i) : std::nullopt, {}});
            clock.advance(1.0);
        }
        store->flush();
    }
    const std::string range = " --from 2023-11-14T00:00Z --to 2023-11-16T00:00Z --history '" + db + "'";
    int rc = 0;
    std::string out = cli("history export --target nosuch" + range + " 2>&1", &rc);
    // An unknown target is status 1 with a message; a known one with an empty range, further down,
    // is status 0.
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(out, "corvane-cli history export: nothing recorded for nosuch in " + db + "\n");
    // A known target with nothing in the range: the header alone, and no error.
    out =
        cli("history export --target 192.0.2.1 --from 2020-01-01T00:00Z --to 2020-01-02T00:00Z --history '" +
                db + "' 2>&1",
            &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "time,target,host,hop,address,period_s,rounds,lost,mean_ms,min_ms,max_ms,p95_ms\n");

    out = cli("history export --target 192.0.2.1" + range + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> tails;
    std::istringstream lines(out);
    // Cuts off the time and the target, leaving the row from its host column on. In the header the
    // pattern is missing, so find() gives npos, npos + 1 wraps to 0 and the header is kept whole.
    for (std::string line; std::getline(lines, line);)
        tails.push_back(line.substr(line.find(",192.0.2.1,1,") + 1));
    // One sample per second makes mean, min, max and p95 equal: 20 in the first row, 22 in the
    // last. The lost second has 1 round, 1 lost and four empty cells, not zeros.
    EXPECT_EQ(tails, (std::vector<std::string>{
                         "time,target,host,hop,address,period_s,rounds,lost,mean_ms,min_ms,max_ms,p95_ms",
                         "192.0.2.1,1,192.0.2.1,1,1,0,20,20,20,20", "192.0.2.1,1,192.0.2.1,1,1,1,,,,",
                         "192.0.2.1,1,192.0.2.1,1,1,0,22,22,22,22"}))
        << out;
    out = cli("history export --format json --target 192.0.2.1" + range + " 2>&1", &rc);
    // In JSON the mean and p95 carry a decimal and min and max are whole numbers. Flattening lets
    // the fields stand on separate lines.
    EXPECT_NE(flat(out).find("\"mean_ms\": 20.0, \"min_ms\": 20, \"max_ms\": 20, \"p95_ms\": 20.0"),
              std::string::npos)
        << out;
}

TEST(CliHelp, SipBelongsToTheTargetItFollows) {
    test::TempDir dir;
    const std::string run =
        "env -u APPDATA -u XDG_CONFIG_HOME HOME='" + dir.path().string() +
        "' '" CORVANE_CLI_PATH
        "' monitor 127.0.0.1 --sip 127.0.0.1 127.0.0.2 --sip-ports 5099 --duration 3 --retrace 0 "
        "--no-live --no-history 2>/dev/null";
    const auto r = shell(run);
    ASSERT_EQ(r.rc, 0) << r.output;
    const auto first = r.output.find("\n127.0.0.1 [1]\n"), second = r.output.find("\n127.0.0.2 [1]\n");
    ASSERT_NE(first, std::string::npos) << r.output;
    ASSERT_NE(second, std::string::npos) << r.output;
    const std::string sip_header = "server\tport\tproto\t";
    const auto sip = r.output.find(sip_header);
    ASSERT_NE(sip, std::string::npos) << r.output;
    // The first part runs from the first target's heading to the second's, the second part from
    // there to the end. This relies on the report keeping the order of the command line.
    const std::string first_part = r.output.substr(first, second - first),
                      second_part = r.output.substr(second);
    EXPECT_NE(first_part.find("\n127.0.0.1\t5099\tUDP"), std::string::npos) << first_part;
    EXPECT_EQ(second_part.find(sip_header), std::string::npos)
        << "the second target has no SIP server: " << second_part;
}

} // namespace
} // namespace corvane
