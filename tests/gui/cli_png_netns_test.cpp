// corvane-cli monitor --png end to end: from the client of a client -> r1 -> r2 -> server
// topology whose last router drops every echo request to the server, the picture of the alert
// hop (the last one) spans the run and shows the outage as one red block.
#include "gui_test_env.h"

#include "support/posix/system.h"
#include "support/posix/topology.h"
#include "ui/timeline_render.h"

#include <QImage>
#include <QRegularExpression>

#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace corvane;
using corvane::test::Topology;
using Node = Topology::Node;
namespace fs = std::filesystem;

namespace {

TEST(CliPng, LastHopStripShowsTheLossInRed) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward, "ip daddr 203.0.113.10 icmp type echo-request"));

    const fs::path home = test::gui_test_home() / "cli_png";
    fs::create_directories(home / ".config" / "Corvane");
    const fs::path png = home / "timeline.png";
    // Without XDG_RUNTIME_DIR Qt has a note to make, which is not the program's to print.
    const std::string command = "env -u APPDATA -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME=" + home.string() +
                                " ip netns exec " + net.ns(Node::client) + " " + CORVANE_CLI_PATH +
                                " monitor 203.0.113.10 --window 10 --alert-hop last --duration 12 --png " +
                                png.string();
    const test::ShellResult run = test::shell(command);
    ASSERT_EQ(run.rc, 0) << run.output;
    EXPECT_NE(run.output.find("Wrote timeline image to " + png.string()), std::string::npos) << run.output;
    const QRegularExpression qt_note("^(Q[A-Za-z]+:|qt\\.)", QRegularExpression::MultilineOption);
    EXPECT_FALSE(qt_note.match(QString::fromStdString(run.output)).hasMatch()) << run.output;
    if (const char* keep = std::getenv("CORVANE_KEEP_PICTURES"))
        fs::copy_file(png, fs::path(keep) / "cli_png_total_outage.png", fs::copy_options::overwrite_existing);

    const QImage img(QString::fromStdString(png.string()));
    ASSERT_FALSE(img.isNull()) << run.output;
    // One target, one strip over the run: after the trace every round at the default interval is
    // lost, which is one solid red block up to the end (a lost round spans its whole period).
    const QRect plot = timeline_plot_area(timeline_image_strip_rect(0, img.width()));
    ASSERT_EQ(img.height(), timeline_image_strip_rect(1, img.width()).top() + 24);
    std::vector<int> red;
    for (int x = plot.left(); x <= plot.right(); ++x) {
        bool is_red = false;
        for (int y = plot.top(); y <= plot.bottom() && !is_red; ++y)
            is_red = img.pixelColor(x, y) == TIMELINE_LOSS_COLOR;
        if (is_red)
            red.push_back(x);
    }
    ASSERT_FALSE(red.empty());
    EXPECT_EQ(red.back() - red.front() + 1, static_cast<int>(red.size())) << "the loss is striped";
    EXPECT_GE(static_cast<int>(red.size()), plot.width() / 4) << "the picture does not fit the run";
    EXPECT_GE(red.back(), plot.right() - plot.width() / 4); // the last rounds end as the run stops
}

} // namespace

CORVANE_GUI_TEST_MAIN()
