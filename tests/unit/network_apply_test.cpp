// Applying the two network profiles through a configurator over the netsh dialect and a fake
// runner: the status lines, the error texts, the report box and the start-up decision.
#include "core/netconfig/network_apply.h"
#include "support/common/fake_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A machine with the interfaces "Ethernet" (12) and "Wi-Fi" (21); addresses in `present` are
// already on every interface, and adding to anything but a listed interface fails.
struct Machine {
    std::set<std::string> present;
    std::vector<std::string> statuses;
    std::shared_ptr<test::FakeRunner> runner = std::make_shared<test::FakeRunner>([this](const Argv& a) {
        if (a.size() >= 5 && a[0] == "netsh" && a[4] == "interfaces")
            return CommandResult{0, "Idx     Met         MTU          State                Name\n"
                                    "---  ----------  ----------  ------------  ---------------------------\n"
                                    " 12          25        1500  connected     Ethernet\n"
                                    " 21          50        1500  connected     Wi-Fi\n"};
        if (a.size() >= 6 && a[0] == "netsh" && a[3] == "show") {
            std::string out = "Configuration for interface \"" + a[5].substr(5) + "\"\n";
            for (const auto& ip : present)
                out += "    IP Address:                           " + ip + "\n";
            return CommandResult{0, out};
        }
        if (a.size() >= 8 && a[0] == "netsh" && a[3] == "add") {
            if (a[5] == "name=Ethernet" || a[5] == "name=Wi-Fi")
                return CommandResult{0, "\n"};
            return CommandResult{1, "The filename, directory name, or volume label syntax is incorrect.\n"};
        }
        return CommandResult{1, "unexpected\n"};
    });
    WinNetConfigurator cfg{[this](const std::string& s) { statuses.push_back(s); }, runner, windows_net_dialect()};

    std::vector<Argv> adds() const {
        std::vector<Argv> out;
        for (const auto& c : runner->calls())
            if (c.size() > 3 && c[3] == "add")
                out.push_back(c);
        return out;
    }
};

AppSettings profiles(std::string vip, std::string vgw, std::string vif, std::string iip, std::string igw,
                     std::string iif) {
    AppSettings s;
    s.voice_local_ip = std::move(vip);
    s.voice_gateway = std::move(vgw);
    s.voice_interface = std::move(vif);
    s.internet_local_ip = std::move(iip);
    s.internet_gateway = std::move(igw);
    s.internet_interface = std::move(iif);
    return s;
}

const char* const APPLIED = "Network IP configuration applied.\n"
                            "Host routes will be created automatically per target when you Start monitoring.";

TEST(NetworkApply, BothProfilesEmptySkipWithTheInformationBox) {
    Machine m;
    const ApplyOutcome out = apply_networks(m.cfg, AppSettings{});
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.title, "Apply Networks");
    EXPECT_EQ(out.text, APPLIED);
    EXPECT_THAT(m.statuses, ElementsAre("Voice: no IP provided; skipping.", "Internet: no IP provided; skipping."));
    EXPECT_THAT(m.runner->calls(), IsEmpty());
}

TEST(NetworkApply, InternetIsAppliedAfterAVoiceProfileWithoutInterface) {
    Machine m;
    const ApplyOutcome out = apply_networks(m.cfg, profiles("192.0.2.10", "", "", "198.51.100.10", "198.51.100.1", "Wi-Fi"));
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, "Some items failed:\n\nVoice: choose an Interface.");
    EXPECT_THAT(m.adds(), ElementsAre(Argv{"netsh", "interface", "ip", "add", "address", "name=Wi-Fi",
                                           "198.51.100.10", "255.255.255.0"}));
    EXPECT_EQ(m.statuses.back(), "Internet: IP ensured on Wi-Fi.");
}

TEST(NetworkApply, UnknownInterfaceWithGatewayListsBothErrorsInOrder) {
    Machine m;
    AppSettings s = profiles("192.0.2.10", "192.0.2.1", "Ethernet 9", "", "", "");
    s.voice_netmask = ""; // an empty mask is sent as 255.255.255.0
    const ApplyOutcome out = apply_networks(m.cfg, s);
    EXPECT_TRUE(out.failed);
    EXPECT_THAT(out.errors, ElementsAre("Voice: failed to add IP 192.0.2.10 on Ethernet 9.",
                                        "Voice: could not resolve IF index for Ethernet 9."));
    EXPECT_EQ(out.text, "Some items failed:\n\nVoice: failed to add IP 192.0.2.10 on Ethernet 9.\n"
                        "Voice: could not resolve IF index for Ethernet 9.");
    EXPECT_THAT(m.adds(), ElementsAre(Argv{"netsh", "interface", "ip", "add", "address", "name=Ethernet 9",
                                           "192.0.2.10", "255.255.255.0"}));
    // The configurator's own failure line carries the tool's text; the box does not.
    EXPECT_THAT(m.statuses, ElementsAre("Failed to add IP 192.0.2.10 on 'Ethernet 9': The filename, directory "
                                        "name, or volume label syntax is incorrect.",
                                        "Internet: no IP provided; skipping."));
}

TEST(NetworkApply, AnAddressAlreadyPresentIsEnsuredWithoutAnAdd) {
    Machine m;
    m.present = {"192.0.2.10"};
    const ApplyOutcome out = apply_networks(m.cfg, profiles("192.0.2.10", "192.0.2.1", "ethernet", "", "", ""));
    EXPECT_FALSE(out.failed) << out.text;
    EXPECT_THAT(m.adds(), IsEmpty());
    EXPECT_THAT(m.statuses, ElementsAre("IP 192.0.2.10 already present on 'ethernet'.",
                                        "Voice: IP ensured on ethernet.", "Internet: no IP provided; skipping."));
}

TEST(NetworkApply, TextsOfTheRestart) {
    EXPECT_STREQ(ADMIN_REQUIRED_QUESTION, "Applying IPs/routes needs Administrator rights.\nRestart the app as admin now?");
    EXPECT_EQ(elevate_failed_text("declined"), "Could not restart as admin: declined");
}

TEST(NetworkApply, StartupDialogOnlyWithTheWholeOptionAndRights) {
    EXPECT_TRUE(has_auto_apply_net({"--auto-apply-net"}));
    EXPECT_TRUE(has_auto_apply_net({"-x", "--auto-apply-net"}));
    EXPECT_FALSE(has_auto_apply_net({"--auto-apply-net=1"}));
    EXPECT_FALSE(has_auto_apply_net({"--auto-apply"}));
    EXPECT_FALSE(has_auto_apply_net({}));

    int asked = 0;
    auto rights = [&](bool answer) {
        return [&asked, answer] {
            ++asked;
            return answer;
        };
    };
    EXPECT_TRUE(opens_settings_at_startup(true, rights(true)));
    EXPECT_FALSE(opens_settings_at_startup(true, rights(false)));
    EXPECT_FALSE(opens_settings_at_startup(false, rights(true)));
    EXPECT_EQ(asked, 2); // the rights are only tested when the option is given
}

// The IPv6 part of each profile after its IPv4 part, on the ip dialect: the address with its
// prefix length, the default route through a link-local gateway, and the texts when parts are missing.
TEST(NetworkApply, Ipv6AddressAndDefaultRouteFollowEachProfile) {
    std::vector<std::string> statuses;
    auto runner = std::make_shared<test::FakeRunner>([](const Argv& a) {
        // Nothing is on the interfaces yet; the Internet interface refuses every change.
        if (std::find(a.begin(), a.end(), "add") != a.end() && a.back() == "eth1")
            return CommandResult{2, "RTNETLINK answers: Operation not permitted\n"};
        return CommandResult{0, ""};
    });
    WinNetConfigurator cfg{[&](const std::string& s) { statuses.push_back(s); }, runner, linux_net_dialect()};
    AppSettings s = profiles("192.0.2.10", "", "eth0", "", "", "eth1");
    s.voice_local_ip6 = "2001:DB8:1:0::10";
    s.voice_gateway6 = "fe80::1";
    s.internet_local_ip6 = "2001:db8:2::10/56";
    s.internet_gateway6 = "2001:db8:2::1";
    const ApplyOutcome out = apply_networks(cfg, s);
    EXPECT_TRUE(out.failed);
    EXPECT_THAT(out.errors, ElementsAre("Internet: failed to add IPv6 2001:db8:2::10 on eth1.",
                                        "Internet: failed to add IPv6 route ::/0 via 2001:db8:2::1 on eth1."));
    std::vector<Argv> changes;
    for (const auto& c : runner->calls())
        if (std::find(c.begin(), c.end(), "add") != c.end())
            changes.push_back(c);
    EXPECT_THAT(changes, ElementsAre(Argv{"ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"},
                                     Argv{"ip", "-6", "addr", "add", "2001:db8:1::10/64", "dev", "eth0"},
                                     Argv{"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0"},
                                     Argv{"ip", "-6", "addr", "add", "2001:db8:2::10/56", "dev", "eth1"},
                                     Argv{"ip", "-6", "route", "add", "default", "via", "2001:db8:2::1", "dev",
                                          "eth1"}));
    EXPECT_THAT(statuses, ElementsAre("Added IP 192.0.2.10/255.255.255.0 to 'eth0'.", "Voice: IP ensured on eth0.",
                                      "Added IPv6 2001:db8:1::10/64 to 'eth0'.", "Voice: IPv6 address ensured on eth0.",
                                      "Added IPv6 route ::/0 -> fe80::1 on 'eth0'.",
                                      "Internet: no IP provided; skipping.",
                                      "Failed to add IPv6 2001:db8:2::10/56 on 'eth1': RTNETLINK answers: Operation "
                                      "not permitted",
                                      "Failed to add IPv6 route ::/0 via 2001:db8:2::1 on 'eth1': RTNETLINK answers: "
                                      "Operation not permitted"));
}

TEST(NetworkApply, Ipv6WithoutInterfaceIsOneErrorAndNoIpv6LeavesTheCommandsAlone) {
    auto runner = std::make_shared<test::FakeRunner>([](const Argv&) { return CommandResult{0, ""}; });
    WinNetConfigurator cfg{{}, runner, linux_net_dialect()};
    AppSettings s = profiles("192.0.2.10", "", "", "", "", "");
    s.voice_local_ip6 = "2001:db8:1::10/64";
    s.internet_local_ip6 = "2001:db8:2::10/64";
    const ApplyOutcome out = apply_networks(cfg, s);
    EXPECT_THAT(out.errors, ElementsAre("Voice: choose an Interface.", "Internet: choose an Interface."));
    EXPECT_THAT(runner->calls(), IsEmpty());

    // IPv4 profiles alone run exactly what they always ran.
    auto v4 = std::make_shared<test::FakeRunner>([](const Argv&) { return CommandResult{0, ""}; });
    WinNetConfigurator cfg4{{}, v4, linux_net_dialect()};
    apply_networks(cfg4, profiles("192.0.2.10", "", "eth0", "", "", ""));
    EXPECT_THAT(v4->calls(), ElementsAre(Argv{"ip", "-o", "-4", "addr", "show", "dev", "eth0"},
                                         Argv{"ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"}));
}

TEST(NetworkApply, Ipv6FieldsRefusedAtTheDoor) {
    const struct {
        const char *ip6, *gw6, *iface;
        std::optional<std::string> want;
    } cases[] = {
        {"", "", "", std::nullopt},
        {"2001:db8:1::10/64", "", "", std::nullopt},
        {"2001:db8:1::10/64", "2001:db8:1::1", "", std::nullopt},
        {"2001:db8:1::10/64", "fe80::1", "Ethernet", std::nullopt},
        {"2001:db8:1::10/64", "fe80::1", "",
         "Voice: a link-local IPv6 gateway needs the Interface it is reached on."},
        {"", "2001:db8:1::1", "Ethernet", "Voice: an IPv6 gateway needs the network's IPv6 address."},
        {"2001:db8:1::10/64", "fe80::1%3", "Ethernet",
         "Voice: the IPv6 gateway takes an IPv6 address such as fe80::1, not 'fe80::1%3'."},
        {"2001:db8:1::zz", "", "Ethernet",
         "Voice: the IPv6 address takes an IPv6 address with its prefix length such as 2001:db8:1::10/64, not "
         "'2001:db8:1::zz'."},
        {"fe80::10/64", "", "Ethernet",
         "Voice: the IPv6 address takes an IPv6 address with its prefix length such as 2001:db8:1::10/64 (global "
         "or unique-local, not fe80::10), not 'fe80::10/64'."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipv6_profile_error("Voice", c.ip6, c.gw6, c.iface), c.want) << c.ip6 << " " << c.gw6;
}

} // namespace
} // namespace corvane
