// A watch's parameters to a workspace entry and back: what a restart takes up again, and the
// limits an entry from the file is held to (the file may have been edited by hand).
#include "core/probing/watch_workspace.h"
#include "support/common/fake_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace corvane {
namespace {

class NoHost : public WatchHost {
public:
    AppSettings settings_copy() const override { return {}; }
    std::optional<int> find_ifindex(const std::string&) override { return std::nullopt; }
    bool ensure_host_route(const std::string&, const std::string&, int) override { return false; }
    void set_status(const std::string&) override {}
};

std::shared_ptr<CommandRunner> no_tools() {
    return std::make_shared<test::FakeRunner>([](const Argv&) { return CommandResult{1, ""}; });
}

TEST(WatchWorkspace, AnEntryTakesTheWatchsParametersAndGivesThemBack) {
    NoHost host;
    TargetWatch tw("203.0.113.10", host, no_tools());
    tw.alert_hop_num = 4;
    tw.alert_threshold = 12.5;
    tw.window = 90;
    tw.interval = 0.5;
    tw.network_choice = "Voice";
    tw.sip_enabled = true;
    tw.sip_server_ip = "192.0.2.99";
    tw.sip_ports = {5060, 5062};
    tw.sip_proto = "Both";
    const WorkspaceTarget t = workspace_entry("203.0.113.10 [1]", tw, 2, 4, 30, true);
    WorkspaceTarget expected;
    expected.key = "203.0.113.10 [1]";
    expected.host = "203.0.113.10";
    expected.alert_hop = 4;
    expected.threshold = 12.5;
    expected.window = 90;
    expected.interval = 0.5;
    expected.hyst_n = 2;
    expected.hyst_k = 4;
    expected.cooldown = 30;
    expected.network = "Voice";
    expected.sip_enabled = true;
    expected.sip_server = "192.0.2.99";
    expected.sip_ports = {5060, 5062};
    expected.sip_proto = "Both";
    expected.running = true;
    EXPECT_EQ(t, expected);

    TargetWatch again("203.0.113.10", host, no_tools());
    apply_workspace_entry(t, again);
    EXPECT_EQ(workspace_entry(t.key, again, 2, 4, 30, true), t);
}

TEST(WatchWorkspace, AnEntryIsHeldToWhatAStartAccepts) {
    struct Case {
        const char* what;
        void (*edit)(WorkspaceTarget&);
        void (*check)(const TargetWatch&);
    };
    const Case cases[] = {
        {"threshold above 100", [](WorkspaceTarget& t) { t.threshold = 150; },
         [](const TargetWatch& w) { EXPECT_EQ(w.alert_threshold, 100.0); }},
        {"threshold below 0", [](WorkspaceTarget& t) { t.threshold = -1; },
         [](const TargetWatch& w) { EXPECT_EQ(w.alert_threshold, 0.0); }},
        {"window under 5", [](WorkspaceTarget& t) { t.window = 2; },
         [](const TargetWatch& w) { EXPECT_EQ(w.window, 5); }},
        {"interval under 0.2 s", [](WorkspaceTarget& t) { t.interval = 0.05; },
         [](const TargetWatch& w) { EXPECT_EQ(w.interval, 0.2); }},
        {"unknown network", [](WorkspaceTarget& t) { t.network = "voice"; },
         [](const TargetWatch& w) { EXPECT_EQ(w.network_choice, "Auto"); }},
        {"Internet", [](WorkspaceTarget& t) { t.network = "Internet"; },
         [](const TargetWatch& w) { EXPECT_EQ(w.network_choice, "Internet"); }},
        {"IPv6", [](WorkspaceTarget& t) { t.family = "IPv6"; },
         [](const TargetWatch& w) { EXPECT_EQ(w.family, FamilyChoice::v6); }},
        {"IPv4", [](WorkspaceTarget& t) { t.family = "IPv4"; },
         [](const TargetWatch& w) { EXPECT_EQ(w.family, FamilyChoice::v4); }},
        {"unknown family", [](WorkspaceTarget& t) { t.family = "6"; },
         [](const TargetWatch& w) { EXPECT_EQ(w.family, FamilyChoice::automatic); }},
        {"unknown SIP protocol", [](WorkspaceTarget& t) { t.sip_proto = "SCTP"; },
         [](const TargetWatch& w) { EXPECT_EQ(w.sip_proto, "TCP"); }},
        {"no alert hop", [](WorkspaceTarget& t) { t.alert_hop.reset(); },
         [](const TargetWatch& w) { EXPECT_FALSE(w.alert_hop_num.has_value()); }},
    };
    NoHost host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkspaceTarget t;
        t.alert_hop = 3;
        c.edit(t);
        TargetWatch tw("203.0.113.10", host, no_tools());
        tw.sip_proto = "TCP"; // what an unknown protocol leaves
        apply_workspace_entry(t, tw);
        c.check(tw);
    }
}

TEST(WatchWorkspace, TheFamilyIsWrittenOnlyWhenNotAuto) {
    NoHost host;
    TargetWatch tw("server.example.test", host, no_tools());
    const std::string plain =
        workspace_text({workspace_entry("server.example.test [1]", tw, 3, 5, 60, false)});
    EXPECT_EQ(plain.find("family"), std::string::npos) << plain;

    tw.family = FamilyChoice::v6;
    const WorkspaceTarget t = workspace_entry("server.example.test [1]", tw, 3, 5, 60, false);
    EXPECT_EQ(t.family, "IPv6");
    const std::string text = workspace_text({t});
    EXPECT_NE(text.find("\"family\": \"IPv6\""), std::string::npos) << text;
    // The rest of the entry stays as it was: the family stands beside it.
    std::string without = text;
    without.erase(without.find("      \"family\": \"IPv6\",\n"),
                  std::string("      \"family\": \"IPv6\",\n").size());
    EXPECT_EQ(without, plain);

    const std::string path =
        ::testing::TempDir() + "workspace_family_" + std::to_string(std::random_device{}()) + ".json";
    ASSERT_FALSE(save_workspace(path, {t}));
    const WorkspaceRead read = read_workspace(path);
    std::remove(path.c_str());
    ASSERT_EQ(read.targets.size(), 1u);
    EXPECT_EQ(read.targets[0], t);
    TargetWatch again("server.example.test", host, no_tools());
    apply_workspace_entry(read.targets[0], again);
    EXPECT_EQ(again.family, FamilyChoice::v6);
}

} // namespace
} // namespace corvane
