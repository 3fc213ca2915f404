#include "core/platform/ip_address.h"
#include "core/probing/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corvane {
namespace {

TEST(IpAddress, ParsesEitherFamilyAndPrintsTheCanonicalForm) {
    struct Case {
        const char* typed;
        const char* canonical;
        IpFamily family;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", IpFamily::v4},
        {"0.0.0.0", "0.0.0.0", IpFamily::v4},
        {"255.255.255.255", "255.255.255.255", IpFamily::v4},
        {"2001:db8::1", "2001:db8::1", IpFamily::v6},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", IpFamily::v6},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", IpFamily::v6},
        {"::", "::", IpFamily::v6},
        {"0:0:0:0:0:0:0:0", "::", IpFamily::v6},
        {"::1", "::1", IpFamily::v6},
        {"1::", "1::", IpFamily::v6},
        // A single zero group stays written out (RFC 5952 4.2.2).
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", IpFamily::v6},
        {"2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1", IpFamily::v6},
        // The longest run is shortened (4.2.3); of two equal runs the first.
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", IpFamily::v6},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", IpFamily::v6},
        {"fe80::0001:0002", "fe80::1:2", IpFamily::v6},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", IpFamily::v6},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", IpFamily::v6},
        {"FF02::1", "ff02::1", IpFamily::v6},
        // IPv4-mapped addresses keep their IPv4 part dotted (5); other embedded tails do not.
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", IpFamily::v6},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1", IpFamily::v6},
        {"0:0:0:0:0:ffff:10.0.0.1", "::ffff:10.0.0.1", IpFamily::v6},
        {"::192.0.2.1", "::c000:201", IpFamily::v6},
        {"2001:db8:1:2:3:4:192.0.2.1", "2001:db8:1:2:3:4:c000:201", IpFamily::v6},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", IpFamily::v6},
    };
    for (const auto& c : cases) {
        const auto a = IpAddress::parse(c.typed);
        ASSERT_TRUE(a) << c.typed;
        EXPECT_EQ(a->text(), c.canonical) << c.typed;
        EXPECT_EQ(a->family(), c.family) << c.typed;
        EXPECT_EQ(canonical_ip_text(c.typed), c.canonical) << c.typed;
        EXPECT_EQ(IpAddress::parse(a->text()), a) << c.typed;
    }
}

TEST(IpAddress, RefusesWhatIsNotALiteral) {
    for (const char* bad : {"",
                            ":",
                            ":::",
                            "1:::2",
                            "1::2::3",
                            ":1::2",
                            "1::2:",
                            "1:2:3:4:5:6:7",
                            "1:2:3:4:5:6:7:8:9",
                            "1:2:3:4:5:6:7::8",
                            "12345::1",
                            "g::1",
                            "2001:db8::1 ",
                            " ::1",
                            "[::1]",
                            "::1/128",
                            "fe80::1%eth0",
                            "::ffff:192.0.2",
                            "::ffff:192.0.2.256",
                            "::ffff:01.2.3.4",
                            "1:2:3:4:5:6:7:1.2.3.4",
                            "::1.2.3.4:5",
                            "1.2.3.4::",
                            "192.0.2",
                            "01.2.3.4",
                            "256.1.1.1",
                            "1.2.3.4.5",
                            "example.test",
                            "::-1",
                            "+::1"})
        EXPECT_FALSE(IpAddress::parse(bad)) << bad;
}

TEST(IpAddress, BracketsAroundIpv6Only) {
    EXPECT_EQ(IpAddress::parse_bracketed("[2001:DB8::7]")->text(), "2001:db8::7");
    EXPECT_EQ(IpAddress::parse_bracketed("::1")->text(), "::1");
    EXPECT_EQ(IpAddress::parse_bracketed("192.0.2.1")->text(), "192.0.2.1");
    for (const char* bad : {"[192.0.2.1]", "[]", "[::1", "::1]", "[[::1]]"})
        EXPECT_FALSE(IpAddress::parse_bracketed(bad)) << bad;
    EXPECT_EQ(IpAddress::parse("2001:db8::1")->host_text(), "[2001:db8::1]");
    EXPECT_EQ(IpAddress::parse("192.0.2.1")->host_text(), "192.0.2.1");
}

TEST(IpAddress, BytesAndValues) {
    const auto v4 = IpAddress::parse("192.0.2.1");
    EXPECT_EQ(v4->v4_value(), 0xC0000201u);
    EXPECT_EQ(IpAddress::v4(0xC0000201u), *v4);
    EXPECT_EQ(v4->bytes().size(), 4u);
    const auto v6 = IpAddress::parse("2001:db8::102");
    ASSERT_EQ(v6->bytes().size(), 16u);
    EXPECT_EQ(v6->bytes()[0], 0x20);
    EXPECT_EQ(v6->bytes()[3], 0xb8);
    EXPECT_EQ(v6->bytes()[14], 0x01);
    EXPECT_EQ(v6->bytes()[15], 0x02);
    EXPECT_EQ(v6->v4_value(), 0u);
    std::array<std::uint8_t, 16> raw{};
    std::copy(v6->bytes().begin(), v6->bytes().end(), raw.begin());
    EXPECT_EQ(IpAddress::v6(raw), *v6);
    EXPECT_EQ(IpAddress::parse("::ffff:192.0.2.1")->mapped_v4(), v4);
    EXPECT_FALSE(IpAddress::parse("::192.0.2.1")->mapped_v4());
    EXPECT_FALSE(v4->mapped_v4());
}

TEST(IpAddress, OrderIsIpv4FirstThenNumeric) {
    std::vector<IpAddress> list;
    for (const char* t :
         {"2001:db8::10", "10.0.0.1", "::1", "2001:db8::2", "9.255.255.255", "::ffff:1.2.3.4", "::"})
        list.push_back(*IpAddress::parse(t));
    std::sort(list.begin(), list.end());
    std::vector<std::string> texts;
    for (const auto& a : list)
        texts.push_back(a.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"9.255.255.255", "10.0.0.1", "::", "::1", "::ffff:1.2.3.4",
                                               "2001:db8::2", "2001:db8::10"}));
    // Equal whatever way it was written; an IPv4 address is not its mapped IPv6 twin.
    EXPECT_EQ(*IpAddress::parse("2001:DB8:0::1"), *IpAddress::parse("2001:db8::0:1"));
    EXPECT_NE(*IpAddress::parse("192.0.2.1"), *IpAddress::parse("::ffff:192.0.2.1"));
}

TEST(IpAddress, ClassesAtTheEdgesOfTheirRanges) {
    enum Class { unspec, loop, priv, link, multi, doc, mapped, none };
    struct Case {
        const char* text;
        Class cls;
        bool local_use;
    };
    const Case cases[] = {
        {"0.0.0.0", unspec, true},
        {"::", unspec, true},
        {"127.0.0.1", loop, true},
        {"::1", loop, true},
        {"::2", none, false},
        {"10.0.0.0", priv, true},
        {"172.31.255.255", priv, true},
        {"172.32.0.0", none, false},
        {"192.168.1.1", priv, true},
        {"fc00::", priv, true},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", priv, true},
        {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", none, false},
        {"fe00::1", none, false},
        {"169.254.0.1", link, true},
        {"fe80::1", link, true},
        {"febf:ffff::1", link, true},
        {"fec0::1", none, true}, // site-local, given up but never public
        {"224.0.0.1", multi, true},
        {"ff02::1", multi, true},
        {"192.0.2.1", doc, false},
        {"198.51.100.7", doc, false},
        {"203.0.113.255", doc, false},
        {"2001:db8::1", doc, false},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", doc, false},
        {"2001:db9::1", none, false},
        {"2001:db7:ffff::1", none, false},
        {"3fff::1", doc, false},
        {"3fff:fff::1", doc, false},
        {"3fff:1000::1", none, false},
        {"3ffe::1", none, false},
        {"::ffff:10.1.2.3", mapped, true},
        {"::ffff:198.51.100.1", mapped, false},
        {"8.8.8.8", none, false},
        {"100.64.0.1", none, true},
        {"240.0.0.1", none, true},
        {"2a00:1450:4001::1", none, false},
    };
    for (const auto& c : cases) {
        const auto a = IpAddress::parse(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->is_unspecified(), c.cls == unspec) << c.text;
        EXPECT_EQ(a->is_loopback(), c.cls == loop) << c.text;
        EXPECT_EQ(a->is_private(), c.cls == priv) << c.text;
        EXPECT_EQ(a->is_link_local(), c.cls == link) << c.text;
        EXPECT_EQ(a->is_multicast(), c.cls == multi) << c.text;
        EXPECT_EQ(a->is_documentation(), c.cls == doc) << c.text;
        EXPECT_EQ(a->is_v4_mapped(), c.cls == mapped) << c.text;
        EXPECT_EQ(a->is_local_use(), c.local_use) << c.text;
    }
}

TEST(IpAddress, TargetsTakeLiteralsOfBothFamilies) {
    for (const char* ok :
         {"2001:db8::1", "::1", "2001:DB8:4::2", "::ffff:192.0.2.1", "192.0.2.1", "example.test"})
        EXPECT_TRUE(is_valid_target(ok)) << ok;
    for (const char* bad : {"[2001:db8::1]", "2001:db8::1%eth0", "2001:db8::/64", "1:::2", "-6"})
        EXPECT_FALSE(is_valid_target(bad)) << bad;
    EXPECT_TRUE(is_ipv6_literal("2001:db8::1"));
    EXPECT_FALSE(is_ipv6_literal("192.0.2.1"));
    EXPECT_FALSE(is_ipv4_literal("2001:db8::1"));
    EXPECT_TRUE(is_ip_literal("192.0.2.1"));
    EXPECT_TRUE(is_ip_literal("::"));
    EXPECT_FALSE(is_ip_literal("example.test"));
}

} // namespace
} // namespace corvane
