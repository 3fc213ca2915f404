// corvane-cli monitor --png end to end: from the client of a client -> r1 -> r2 -> server
// topology whose last router drops every echo request to the server, the picture of the alert
// hop (the last one) shows lost rounds in red at the end of its range, and only there.
#include "gui_test_env.h"

#include "support/posix/system.h"
#include "support/posix/topology.h"
#include "ui/timeline_render.h"

#include <QImage>

#include <filesystem>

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
    const std::string command =
        "env -u APPDATA -u XDG_CONFIG_HOME HOME=" + home.string() + " ip netns exec " + net.ns(Node::client) +
        " " + CORVANE_CLI_PATH +
        " monitor 203.0.113.10 --window 10 --interval 0.2 --alert-hop last --duration 8"
        " --png " +
        png.string();
    const test::ShellResult run = test::shell(command);
    ASSERT_EQ(run.rc, 0) << run.output;
    EXPECT_NE(run.output.find("Wrote timeline image to " + png.string()), std::string::npos) << run.output;

    const QImage img(QString::fromStdString(png.string()));
    ASSERT_FALSE(img.isNull()) << run.output;
    // One target, one strip: 10 minutes of which the run filled the last seconds.
    const QRect plot = timeline_plot_area(timeline_image_strip_rect(0, img.width()));
    ASSERT_EQ(img.height(), timeline_image_strip_rect(1, img.width()).top() + 24);
    int red_columns = 0, red_early = 0;
    for (int x = plot.left(); x <= plot.right(); ++x) {
        bool red = false;
        for (int y = plot.top(); y <= plot.bottom() && !red; ++y)
            red = img.pixelColor(x, y) == TIMELINE_LOSS_COLOR;
        red_columns += red;
        if (red && x < plot.left() + plot.width() * 9 / 10)
            ++red_early;
    }
    EXPECT_GE(red_columns, 5);
    EXPECT_EQ(red_early, 0);
}

} // namespace

CORVANE_GUI_TEST_MAIN()
