#include "core/analysis/alert_tracker.h"
#include "core/notify/webhook.h"
#include "core/platform/json_text.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::window_stats;

TEST(WebhookBody, PlainAsciiJson) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a \xE2\x80\x94 b", "\"a \\u2014 b\""},    // em dash
        {"\xE2\x9C\x85 ok", "\"\\u2705 ok\""},      // check mark
        {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""}, // beyond U+FFFF: a surrogate pair
        {"line\nnext\r\t\b\f", "\"line\\nnext\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"say \"hi\" \\ a/b ~", "\"say \\\"hi\\\" \\\\ a/b ~\""},
        {"caf\xC3\xA9", "\"caf\\u00e9\""},
        {"bad \xFF byte", "\"bad \\ufffd byte\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_ascii_string(c.in), c.out) << c.in;
    EXPECT_EQ(webhook_body("x\ny"), "{\"text\": \"x\\ny\"}");
}

TEST(WebhookHeaders, MembersInOrderThenContentType) {
    using H = std::vector<HttpHeader>;
    const HttpHeader json_ct{"Content-Type", "application/json"};
    struct Case {
        std::string json;
        H headers;
    } cases[] = {
        {"", {json_ct}},
        {"{\"Content-Type\":\"application/json\"}", {json_ct}},
        {"{\"Content-Type\":\"text/plain\",\"X-A\":\"1\"}", {{"Content-Type", "text/plain"}, {"X-A", "1"}}},
        {"{\"X-B\":\"2\",\"X-A\":\"1\"}", {{"X-B", "2"}, {"X-A", "1"}, json_ct}},
        {"not json", {json_ct}},
        {"[\"X-A\", \"1\"]", {json_ct}},
        {"\"text\"", {json_ct}},
        // Another spelling and the added header count as one: the added value wins, in its place.
        {"{\"content-type\":\"text/plain\",\"X-A\":\"1\"}", {json_ct, {"X-A", "1"}}},
        {"{\"x-a\":\"1\",\"X-A\":\"2\"}", {{"X-A", "2"}, json_ct}},
        {"{\"X-Empty\":\"\"}", {{"X-Empty", ""}, json_ct}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webhook_headers(c.json), c.headers) << c.json;
}

// Alerts and the settings' test take the same members: a value that is not text is sent as its
// JSON text, and nothing is refused here (the sender refuses what would corrupt the request).
TEST(WebhookHeaders, BothSendersTakeTheSameMembers) {
    using H = std::vector<HttpHeader>;
    const std::string json = R"({"X Api Key":"k","X-N":5,"X-B":true,"X-Null":null,"X-Obj":{"a":[1]},"":"v"})";
    const H members = {{"X Api Key", "k"},        {"X-N", "5"}, {"X-B", "true"}, {"X-Null", "null"},
                       {"X-Obj", R"({"a":[1]})"}, {"", "v"}};
    EXPECT_EQ(header_members(json).headers, members);
    EXPECT_EQ(webhook_test_headers(json).headers, members);
    H alert = members;
    alert.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(webhook_headers(json), alert);
}

TargetView snapshot_target() {
    TargetView tw;
    tw.key = "t [1]";
    tw.running = true;
    for (int i = 1; i <= 4; ++i)
        tw.hops.push_back(HopInfo{i, "192.0.2." + std::to_string(i), ""});
    auto org = [](std::string o) { return std::make_shared<const WhoisInfo>(WhoisInfo{"64500", o, o}); };
    tw.monitors = {
        HopView{tw.hops[0], window_stats(0, {10, 20}), org("Example Transit Networks Ltd")},
        HopView{tw.hops[1], window_stats(1, {10, 10, 10}), nullptr},
        HopView{tw.hops[2], ProbeStats{}, nullptr},
        // Same number, another address: not hop 4's monitor.
        HopView{HopInfo{4, "198.51.100.4", ""}, window_stats(0, {5}), org("Elsewhere")},
    };
    auto cache = std::make_shared<WhoisMap>();
    (*cache)["192.0.2.1"] = WhoisInfo{"1", "NotUsed", ""};
    (*cache)["192.0.2.2"] = WhoisInfo{"2", "CacheOrg", ""};
    (*cache)["192.0.2.4"] = WhoisInfo{"4", "Cache4", ""};
    tw.whois_cache = cache;
    return tw;
}

TEST(WebhookSnapshot, HopTableExactly) {
    const TargetView tw = snapshot_target();
    EXPECT_EQ(format_icmp_snapshot(tw),
              "```\n"
              "hop  ip               org                     win%   avg   p95   jit \n"
              "---  ---              ---                     ---    ---   ---   --- \n"
              "1    192.0.2.1        Example Transit Networ  0.0    15    19.5  10  \n"
              "2    192.0.2.2        CacheOrg                25.0   10    10.0  0   \n"
              "3    192.0.2.3                                                       \n"
              "4    192.0.2.4        Cache4                                         \n"
              "```");

    // Not running: numbers, addresses and organisations, no statistics.
    TargetView stopped = tw;
    stopped.running = false;
    stopped.monitors.clear();
    const std::string text = format_icmp_snapshot(stopped);
    EXPECT_NE(text.find("\n1    192.0.2.1        NotUsed                                        \n"),
              std::string::npos)
        << text;
}

TEST(WebhookSnapshot, FirstEighteenHopsAndCharactersNotBytes) {
    TargetView tw;
    for (int i = 1; i <= 25; ++i)
        tw.hops.push_back(HopInfo{i, "203.0.113." + std::to_string(i), ""});
    auto cache = std::make_shared<WhoisMap>();
    (*cache)["203.0.113.1"] = WhoisInfo{"1",
                                        "\xC3\x84"
                                        "bcdefghijklmnopqrstuvwxyz",
                                        ""}; // starts with U+00C4
    tw.whois_cache = cache;
    const std::string text = format_icmp_snapshot(tw);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21); // fence, heading, dashes, 18 rows, fence
    EXPECT_NE(text.find("\n18   203.0.113.18"), std::string::npos);
    EXPECT_EQ(text.find("203.0.113.19"), std::string::npos);
    // Cut to 22 characters and padded by characters: the row is 69 characters, 70 bytes.
    const auto row = text.find("\n1    ") + 1;
    const std::string line = text.substr(row, text.find('\n', row) - row);
    EXPECT_EQ(line.size(), 70u) << line;
    EXPECT_EQ(line.substr(22, 25), "\xC3\x84"
                                   "bcdefghijklmnopqrstuv  ")
        << line;
    EXPECT_NE(text.back(), '\n');
}

TEST(WebhookSnapshot, SipTableExactly) {
    TargetView tw = snapshot_target();
    EXPECT_EQ(format_sip_snapshot(tw), "");
    tw.sip_monitors = {SipView{"192.0.2.10", 5060, "UDP", window_stats(60, {}, "timeout")},
                       SipView{"192.0.2.10", 5061, "TCP",
                               window_stats(0, {20, 21, 20, 21, 20, 21}, "503 Service Unavailable")}};
    EXPECT_EQ(format_sip_snapshot(tw),
              "```\n"
              "srv              port   proto  win%   avg   p95   jit   last        \n"
              "---              ---    ---    ---    ---   ---   ---   ----        \n"
              "192.0.2.10       5060   UDP    100.0                    timeout     \n"
              "192.0.2.10       5061   TCP    0.0    20.5  21.0  1     503 Service Unavailable\n"
              "```");
}

// An IPv6 address widens its column for the whole table, so the columns after it stay aligned;
// IPv4 tables keep their widths.
TEST(WebhookSnapshot, Ipv6AddressesWidenTheirColumn) {
    TargetView tw;
    tw.running = true;
    tw.hops = {HopInfo{1, "2001:db8:1::1", ""}, HopInfo{2, "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe", ""},
               HopInfo{3, "192.0.2.3", ""}};
    tw.monitors = {HopView{tw.hops[0], window_stats(0, {10, 12}), nullptr}};
    EXPECT_EQ(format_icmp_snapshot(tw),
              "```\n"
              "hop  ip                                      org                     win%   avg   p95   jit \n"
              "---  ---                                     ---                     ---    ---   ---   --- \n"
              "1    2001:db8:1::1                                                   0.0    11    11.9  2   \n"
              "2    2001:db8:ffff:ffff:ffff:ffff:ffff:fffe                                                 \n"
              "3    192.0.2.3                                                                              \n"
              "```");
    // A server name longer than the column stays as it always was; an IPv6 server widens it.
    tw.sip_monitors = {SipView{"2001:db8:5060::10:5", 5060, "UDP", window_stats(60, {}, "timeout")},
                       SipView{"192.0.2.10", 5060, "TCP", window_stats(60, {}, "timeout")}};
    EXPECT_EQ(format_sip_snapshot(tw),
              "```\n"
              "srv                  port   proto  win%   avg   p95   jit   last        \n"
              "---                  ---    ---    ---    ---   ---   ---   ----        \n"
              "2001:db8:5060::10:5  5060   UDP    100.0                    timeout     \n"
              "192.0.2.10           5060   TCP    100.0                    timeout     \n"
              "```");
}

// Backquotes from other people's servers cannot end the fence early: each becomes ', the body
// otherwise as before (same widths, same fences).
TEST(WebhookSnapshot, BackquotesInCellsCannotCloseTheFence) {
    TargetView tw;
    tw.hops = {HopInfo{1, "192.0.2.1", ""}};
    auto cache = std::make_shared<WhoisMap>();
    (*cache)["192.0.2.1"] = WhoisInfo{"1", "```<!channel> `x`", ""};
    tw.whois_cache = cache;
    EXPECT_EQ(format_icmp_snapshot(tw),
              "```\n"
              "hop  ip               org                     win%   avg   p95   jit \n"
              "---  ---              ---                     ---    ---   ---   --- \n"
              "1    192.0.2.1        '''<!channel> 'x'                              \n"
              "```");
    // In the message Slack reads, the mention is plain text; the padding still counts what Slack
    // shows (the 17 characters of the organisation), so the columns line up there.
    const std::string slack = icmp_alert_message(tw, "[ICMP ALERT] x");
    EXPECT_EQ(slack.find("<!channel>"), std::string::npos) << slack;
    EXPECT_NE(slack.find("\n1    192.0.2.1        '''&lt;!channel&gt; 'x'                              \n"),
              std::string::npos)
        << slack;
    tw.sip_monitors = {SipView{"192.0.2.10", 5060, "UDP", window_stats(0, {}, "200 ```OK")}};
    const std::string sip = format_sip_snapshot(tw);
    EXPECT_NE(sip.find("  200 '''OK   \n```"), std::string::npos) << sip;
    EXPECT_EQ(std::count(sip.begin(), sip.end(), '`'), 6); // the two fences alone
}

} // namespace
} // namespace corvane
