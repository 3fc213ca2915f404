// corvane-cli report end to end: corvane-cli monitor watches a server of the client -> r1 -> r2
// -> server topology whose last router drops three echo requests in ten, then the report of that
// run opens with a summary of the alert episode, holds the path row by row with each hop's loss,
// the analysis entries with the alert, and an inline SVG picture of the "all hops" view with the
// loss in the server's row only. Where Chromium is installed, the file is also opened in it (with
// no network at all) and its screenshot shows the picture's loss colour.
#include "gui_test_env.h"

#include "core/history/history_db.h"
#include "core/report/timeline_svg.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <QImage>
#include <QRegularExpression>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace corvane;
using corvane::test::Topology;
using Node = Topology::Node;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool row_has(const QImage& img, const QRect& plot, const QColor& color) {
    for (int x = plot.left(); x <= plot.right(); ++x)
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            if (img.pixelColor(x, y) == color)
                return true;
    return false;
}

TEST(ReportNetns, ReportOfALossyRunShowsPathLossEntriesAndPicture) {
    CORVANE_NEED_NETNS();
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward,
                         "ip daddr 203.0.113.10 icmp type echo-request numgen inc mod 10 < 3"));

    const fs::path home = test::gui_test_home() / "report";
    fs::create_directories(home / ".config" / "Corvane");
    const std::string env = "env -u APPDATA -u XDG_CONFIG_HOME HOME=" + home.string() + " ";
    const test::ShellResult run = test::shell(
        env + "ip netns exec " + net.ns(Node::client) + " " + CORVANE_CLI_PATH +
        " monitor 203.0.113.10 --interval 0.5 --window 10 --alert-hop last --threshold 10 --hyst 1/1 "
        "--duration 10 --no-live 2>&1");
    ASSERT_EQ(run.rc, 0) << run.output;

    const fs::path html_path = home / "report.html";
    const test::ShellResult made = test::shell(env + CORVANE_CLI_PATH + " report --target 203.0.113.10 -o " +
                                               html_path.string() + " 2>&1");
    ASSERT_EQ(made.rc, 0) << made.output;
    EXPECT_NE(made.output.find("Wrote report to " + html_path.string()), std::string::npos) << made.output;
    const std::string html = read_file(html_path);
    if (const char* keep = std::getenv("CORVANE_KEEP_PICTURES"))
        fs::copy_file(html_path, fs::path(keep) / "report.html", fs::copy_options::overwrite_existing);
    EXPECT_NE(html.find("<h1>Corvane report: 203.0.113.10 [1]</h1>"), std::string::npos)
        << html.substr(0, 600);

    // The path, one row per hop with its figures: no loss before the server, about 30 % at it.
    const QRegularExpression row_re(
        "<tr[^>]*><td class=\"num\">(\\d+)</td><td>([^<]*)</td><td>[^<]*</td><td>[^<]*</td><td>[^<]*</td>"
        "<td class=\"num\">(\\d+)</td><td class=\"num\">(\\d+)</td><td class=\"num loss\">([0-9.]+)</td>");
    std::map<int, std::string> address;
    std::map<int, double> loss;
    std::map<int, int> rounds;
    for (auto it = row_re.globalMatch(QString::fromStdString(html)); it.hasNext();) {
        const auto m = it.next();
        const int hop = m.captured(1).toInt();
        address[hop] = m.captured(2).toStdString();
        rounds[hop] = m.captured(3).toInt();
        loss[hop] = m.captured(5).toDouble();
    }
    ASSERT_EQ(address.size(), 3u) << html.substr(0, 4000);
    EXPECT_EQ(address[1], "192.0.2.1");
    EXPECT_EQ(address[3], "203.0.113.10");
    for (int hop = 1; hop <= 3; ++hop)
        EXPECT_GT(rounds[hop], 8) << hop;
    EXPECT_EQ(loss[1], 0.0);
    EXPECT_EQ(loss[2], 0.0);
    EXPECT_GT(loss[3], 10.0);
    EXPECT_LT(loss[3], 60.0);
    // The analysis entries of the run, the alert on the server among them.
    EXPECT_NE(html.find("<td class=\"kind-analysis\">analysis</td>"), std::string::npos);
    EXPECT_NE(html.find("Alert fired on 203.0.113.10"), std::string::npos) << run.output;

    // The summary comes first: the alert episode on the server, where its loss began.
    const auto summary_at = html.find("<h2>Summary</h2>");
    ASSERT_NE(summary_at, std::string::npos);
    EXPECT_LT(summary_at, html.find("<h2>Path</h2>"));
    EXPECT_LT(html.find("<h2>Path</h2>"), html.find("<h2>Timeline</h2>"));
    EXPECT_LT(html.find("<h2>Timeline</h2>"), html.find("<h2>Analysis</h2>"));
    const auto incident = html.find("<tr class=\"incident-alert\">", summary_at);
    ASSERT_NE(incident, std::string::npos) << html.substr(summary_at, 2000);
    const std::string row = html.substr(incident, html.find("</tr>", incident) - incident);
    EXPECT_NE(row.find("<td>Alert on #3 203.0.113.10</td>"), std::string::npos) << row;
    EXPECT_NE(row.find("<td>#3 203.0.113.10</td>"), std::string::npos) << "where the loss began: " << row;
    // The markup of the analysis texts is rendered, never shown raw.
    EXPECT_EQ(html.find("**"), std::string::npos);

    // The picture, inline SVG: three hop rows, red in the server's row only, the mean in each.
    ASSERT_NE(html.find("<svg class=\"timeline\""), std::string::npos);
    std::vector<std::pair<int, std::string>> rows_drawn;
    const std::string row_open = "<g class=\"row\" data-hop=\"", loss_open = "<g class=\"loss\">";
    for (auto at = html.find(row_open); at != std::string::npos;) {
        const auto next = html.find(row_open, at + 1);
        const auto end = std::min(next, html.find("</svg>", at));
        rows_drawn.emplace_back(std::atoi(html.c_str() + at + row_open.size()), html.substr(at, end - at));
        at = next;
    }
    ASSERT_EQ(rows_drawn.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& [hop, svg] = rows_drawn[static_cast<std::size_t>(i)];
        EXPECT_EQ(hop, i + 1);
        const auto loss = svg.find(loss_open);
        ASSERT_NE(loss, std::string::npos);
        EXPECT_EQ(svg.compare(loss + loss_open.size(), 5, "<rect") == 0, i == 2)
            << "row " << i << ": " << svg.substr(loss, 80);
        EXPECT_NE(svg.find("class=\"mean\""), std::string::npos) << "row " << i;
    }

    // In a real browser, without any network: the page shows the picture.
    const test::ShellResult chromium = test::shell("command -v chromium");
    if (chromium.rc != 0)
        return;
    const fs::path shot = home / "report.png";
    const test::ShellResult shown = test::shell(
        "unshare --net chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
        (home / "chromium").string() + " --window-size=1300,1400 --screenshot=" + shot.string() + " file://" +
        html_path.string() + " 2>&1");
    ASSERT_EQ(shown.rc, 0) << shown.output;
    if (const char* keep = std::getenv("CORVANE_KEEP_PICTURES"))
        fs::copy_file(shot, fs::path(keep) / "report_chromium.png", fs::copy_options::overwrite_existing);
    const QImage page(QString::fromStdString(shot.string()));
    ASSERT_FALSE(page.isNull()) << shown.output;
    EXPECT_TRUE(row_has(page, page.rect(), QColor(PLOT_LOSS_COLOR.r, PLOT_LOSS_COLOR.g, PLOT_LOSS_COLOR.b)))
        << "the timeline is not shown";
}

} // namespace

CORVANE_GUI_TEST_MAIN()
