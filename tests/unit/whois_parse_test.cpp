// The bulk whois request and reply, the origin TXT records and the mapping of an RDAP result.
#include "core/enrichment/rdap_client.h"
#include "core/enrichment/whois_cymru.h"
#include "core/enrichment/whois_lookup.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const std::string SPEC_LINE =
    "64500   | 192.0.2.1        | 192.0.2.0/24        | ZZ | arin     | 2000-01-01 | EXAMPLE-NET, ZZ";
const std::string HEADING =
    "AS      | IP               | BGP Prefix          | CC | Registry | Allocated  | AS Name\n";

TEST(WhoisRequest, IsTheExactVerboseBulkQuery) {
    EXPECT_EQ(whois_request("192.0.2.1"), "begin\nverbose\n192.0.2.1\nend\n");
    EXPECT_EQ(whois_request("192.0.2.1").size(), 28u);
}

TEST(WhoisReply, LastLineGivesTheRecord) {
    struct Case {
        const char* what;
        std::string reply;
        std::optional<WhoisInfo> expected;
    };
    const WhoisInfo example{"64500", "EXAMPLE-NET, ZZ", "EXAMPLE-NET, ZZ"};
    const Case cases[] = {
        {"heading and data line", HEADING + SPEC_LINE + "\n", example},
        {"AS prefix removed", HEADING + "AS64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01 | EXAMPLE-NET, ZZ",
         example},
        {"NA stays NA", "NA | 10.0.0.1 | NA | | other | | NA\n", WhoisInfo{"NA", "NA", "NA"}},
        // Only AS?digits is an AS number; anything else in that field is dropped, the name kept.
        {"AASS is no AS number", "AASS | a | b | c | d | e | N", WhoisInfo{"", "N", "N"}},
        {"control bytes around the number", "\x1b[2J64500\x07 | a | b | c | d | e | N", WhoisInfo{"", "N", "N"}},
        {"two numbers", "64500 64501 | a | b | c | d | e | N", WhoisInfo{"", "N", "N"}},
        {"AS and a blank", "AS 64500 | a | b | c | d | e | N", WhoisInfo{"", "N", "N"}},
        {"AS alone", "AS | a | b | c | d | e | N", WhoisInfo{"", "N", "N"}},
        {"markup", "<!channel> | a | b | c | d | e | N", WhoisInfo{"", "N", "N"}},
        {"six fields", HEADING + "64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01\n", std::nullopt},
        {"trailing empty lines of every kind", HEADING + SPEC_LINE + "\r\n \r\n\n\t\n\xe2\x80\xa8  \r", example},
        {"tabs separate fields", "64500\t192.0.2.1\t192.0.2.0/24\tZZ\tarin\t2000-01-01\tEXAMPLE-NET, ZZ", example},
        {"tabs next to bars belong to the bar",
         "64500\t|\t192.0.2.1\t|192.0.2.0/24|ZZ|arin|2000-01-01|\tEXAMPLE-NET, ZZ", example},
        {"empty fields count", "64500||||||X", WhoisInfo{"64500", "X", "X"}},
        {"lines end at U+2028 and CR", SPEC_LINE + "\xe2\x80\xa8" + "1 | 2 | 3 | 4 | 5 | 6 | LAST\r", WhoisInfo{"1", "LAST", "LAST"}},
        {"undecodable bytes dropped", "64500 | a | b | c | d | e | EXA\xffMPLE", WhoisInfo{"64500", "EXAMPLE", "EXAMPLE"}},
        {"nothing", "", std::nullopt},
        {"blank lines only", "\n \r\n\t\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_whois_reply(c.reply), c.expected) << c.what;
}

TEST(WhoisReply, SplitsAsTheBarOrTabPatternDoes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_whois_fields("a | b"), (V{"a", "b"}));
    EXPECT_EQ(split_whois_fields("a\t|b"), (V{"a", "b"}));        // white space before a bar joins it
    EXPECT_EQ(split_whois_fields("a\t \tb"), (V{"a", "", "b"}));  // lone tabs split on their own
    EXPECT_EQ(split_whois_fields("a||b"), (V{"a", "", "b"}));
    EXPECT_EQ(split_whois_fields("a\xc2\xa0|\xc2\xa0" "b"), (V{"a", "b"})); // Unicode white space
    EXPECT_EQ(split_whois_fields("|"), (V{"", ""}));
    EXPECT_EQ(split_whois_fields("a b"), (V{"a b"}));
}

TEST(OriginTxt, NamesAndFields) {
    EXPECT_EQ(origin_txt_name("192.0.2.1"), "1.2.0.192.origin.asn.cymru.com");
    // IPv6: every nibble, the last first, in whatever form the address was written.
    const std::string v6 = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.cymru.com";
    EXPECT_EQ(origin_txt_name("2001:db8::1"), v6);
    EXPECT_EQ(origin_txt_name("2001:DB8:0:0:0:0:0:1"), v6);
    EXPECT_EQ(origin_txt_name("2001:db8:4::a2"),
              "2.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.4.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.cymru.com");
    EXPECT_EQ(origin_asn_from_txt("64500 | 192.0.2.0/24 | ZZ | arin | 2000-01-01"), "64500");
    EXPECT_EQ(origin_asn_from_txt("64500 64501 | 192.0.2.0/24 | ZZ"), "64500");
    EXPECT_EQ(origin_asn_from_txt("NA | 192.0.2.0/24"), std::nullopt);
    EXPECT_EQ(origin_asn_from_txt(""), std::nullopt);
    EXPECT_EQ(as_name_from_txt("64500 | ZZ | arin | 2000-01-01 | EXAMPLE-NET, ZZ"), "EXAMPLE-NET, ZZ");
    EXPECT_EQ(as_name_from_txt("64500 | ZZ | arin"), std::nullopt);
}

TEST(WhoisFromRdap, NameAndDescriptionCombinations) {
    struct Case {
        const char* what;
        RdapResult r;
        WhoisInfo expected;
    };
    const Case cases[] = {
        {"no network name", {"64500", "EXAMPLE-NET", RdapNetwork{}}, {"64500", "EXAMPLE-NET", "EXAMPLE-NET"}},
        {"no network at all", {"64500", "EXAMPLE-NET", std::nullopt}, {"64500", "EXAMPLE-NET", "EXAMPLE-NET"}},
        {"name without description", {"64500", std::nullopt, RdapNetwork{"NET-192-0-2"}},
         {"64500", "NET-192-0-2", "NET-192-0-2"}},
        {"name and description", {"64500", "EXAMPLE-NET", RdapNetwork{"NET-192-0-2"}},
         {"64500", "NET-192-0-2", "EXAMPLE-NET"}},
        {"empty texts count as missing", {"", "", RdapNetwork{""}}, {"", "", ""}},
        {"nothing", {}, {"", "", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(whois_from_rdap(c.r), c.expected) << c.what;
}

// The full lookup's order: RDAP, then bulk whois, then an empty record.
TEST(TryWhois, FallsBackFromRdapToBulkToEmpty) {
    struct Case {
        const char* what;
        std::optional<RdapResult> rdap;
        bool rdap_throws;
        std::optional<WhoisInfo> bulk;
        WhoisInfo expected;
        bool bulk_asked;
    };
    const WhoisInfo bulk{"64501", "BULK-NET", "BULK-NET"};
    const Case cases[] = {
        {"RDAP answers", RdapResult{"64500", "EXAMPLE-NET", std::nullopt}, false, bulk,
         {"64500", "EXAMPLE-NET", "EXAMPLE-NET"}, false},
        {"RDAP network name alone is enough", RdapResult{std::nullopt, std::nullopt, RdapNetwork{"N"}}, false, bulk,
         {"", "N", "N"}, false},
        {"RDAP result without asn or name", RdapResult{std::nullopt, std::nullopt, RdapNetwork{}}, false, bulk, bulk,
         true},
        {"RDAP failed", std::nullopt, false, bulk, bulk, true},
        {"RDAP threw", std::nullopt, true, bulk, bulk, true},
        {"both failed", std::nullopt, false, std::nullopt, {"", "", ""}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> methods_seen;
        bool bulk_asked = false;
        const WhoisInfo got = try_whois(
            "192.0.2.1",
            [&](const std::string& a, const std::vector<std::string>& m) -> std::optional<RdapResult> {
                EXPECT_EQ(a, "192.0.2.1");
                methods_seen = m;
                if (c.rdap_throws)
                    throw std::runtime_error("no client");
                return c.rdap;
            },
            [&](const std::string& a) {
                EXPECT_EQ(a, "192.0.2.1");
                bulk_asked = true;
                return c.bulk;
            });
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(bulk_asked, c.bulk_asked) << c.what;
        EXPECT_EQ(methods_seen, (std::vector<std::string>{"dns", "whois", "http"})) << c.what;
    }
}

// Addresses no public registry knows are never sent out, in either family; documentation ranges
// are looked up (tests answer them with servers of their own).
TEST(TryWhois, LocalUseAddressesOfEitherFamilyAreNotSentOut) {
    struct Case {
        const char* ip;
        bool sent;
    };
    const Case cases[] = {
        {"10.0.0.1", false},     {"::1", false},         {"fe80::1", false},     {"fd00::1", false},
        {"fc00::1", false},      {"ff02::1", false},     {"::", false},          {"::ffff:192.168.1.1", false},
        {"fec0::1", false},      {"2001:db8::1", true},  {"192.0.2.1", true},    {"2001:db8:4::2", true},
        {"::ffff:192.0.2.1", true},
    };
    for (const Case& c : cases) {
        bool asked = false;
        const WhoisInfo got = try_whois(
            c.ip,
            [&](const std::string& a, const std::vector<std::string>&) -> std::optional<RdapResult> {
                EXPECT_EQ(a, c.ip);
                asked = true;
                return RdapResult{"64500", "EXAMPLE-NET", std::nullopt};
            },
            [&](const std::string&) -> std::optional<WhoisInfo> {
                asked = true;
                return std::nullopt;
            });
        EXPECT_EQ(asked, c.sent) << c.ip;
        EXPECT_EQ(got.asn, c.sent ? "64500" : "") << c.ip;
    }
}

} // namespace
} // namespace corvane
