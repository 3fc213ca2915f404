// The webhook formats of one notification: valid ASCII JSON in every format, outside text escaped
// for each, Slack's body unchanged, and Discord's content cut to its limit without breaking a
// character, an escape or a code block.
#include "core/analysis/alert_tracker.h"
#include "core/analysis/episode.h"
#include "core/notify/notify_format.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvane {
namespace {

using nlohmann::json;
using test::window_stats;

// Text from other people's servers and from the user, with everything a format must escape.
const std::string kOutside = "a\"b`c<d>&e\nf*g_h|i\\j [k] #l";
// The same in a table cell outside Slack: the line break as a blank, so the cell keeps its row.
const std::string kOutsideCell = "a\"b`c<d>&e f*g_h|i\\j [k] #l";

TargetView outside_target() {
    TargetView tw;
    tw.key = "host " + kOutside + " [1]";
    tw.running = true;
    tw.hops = {HopInfo{1, "192.0.2.1", "r1"}, HopInfo{2, "192.0.2.2", ""}};
    auto org = std::make_shared<const WhoisInfo>(WhoisInfo{"64500", kOutside, ""});
    tw.monitors = {HopView{tw.hops[0], window_stats(0, {10, 20}), org},
                   HopView{tw.hops[1], window_stats(3, {10, 12}), nullptr}};
    tw.sip_monitors = {SipView{"192.0.2.10", 5060, "UDP", window_stats(2, {30}, "480 " + kOutside)}};
    tw.alert_hop_num = 2;
    return tw;
}

bool ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Every string in a parsed JSON value, depth first.
void strings_of(const json& j, std::vector<std::string>& out) {
    if (j.is_string())
        out.push_back(j.get<std::string>());
    for (const auto& v : j)
        if (j.is_structured())
            strings_of(v, out);
}

TEST(NotifyFormat, EveryFormatCarriesOutsideTextSafely) {
    const TargetView tw = outside_target();
    const NotifyMessage alert = sip_alert_notification(
        tw, tw.sip_monitors[0], sip_alert_line(tw.key, tw.sip_monitors[0]), 1'700'000'000.0);
    for (WebhookFormat f :
         {WebhookFormat::slack, WebhookFormat::teams, WebhookFormat::discord, WebhookFormat::json}) {
        SCOPED_TRACE(static_cast<int>(f));
        const std::string body = notify_body(f, alert);
        EXPECT_TRUE(ascii(body)) << body;
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(body)) << body;
        std::vector<std::string> texts;
        strings_of(parsed, texts);
        auto holds = [&](const std::string& piece) {
            return std::any_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return t.find(piece) != std::string::npos; });
        };
        switch (f) {
        case WebhookFormat::slack:
            // The body that every alert has always had.
            EXPECT_EQ(body, webhook_body(sip_alert_message(tw, alert.line)));
            // Slack's control sequences and entities cannot be written by other people's text:
            // the target line, the status in the line and the table cells all escape them.
            EXPECT_EQ(parsed["text"].get<std::string>().find_first_of("<>"), std::string::npos) << body;
            EXPECT_TRUE(holds("a\"b`c&lt;d&gt;&amp;e\nf*g_h|i\\j [k] #l [1]"));
            EXPECT_TRUE(holds("Last 480 a\"b`c&lt;d&gt;&amp;e"));
            EXPECT_TRUE(holds("480 a\"b'c&lt;d&gt;&amp;e\nf*g_h|i\\j [k] #l"));
            break;
        case WebhookFormat::teams:
            // Markup-free cells and lines carry the text as it is; nothing in the raw body can
            // close an HTML context.
            EXPECT_TRUE(holds(kOutside)) << body;
            EXPECT_TRUE(holds("480 " + kOutsideCell));
            EXPECT_EQ(body.find_first_of("<>&"), std::string::npos);
            EXPECT_EQ(parsed["attachments"][0]["content"]["version"], "1.5");
            break;
        case WebhookFormat::discord: {
            const std::string content = parsed["content"];
            // The target's markup is escaped; backquotes in the code blocks have become '.
            EXPECT_NE(content.find("a\"b\\`c<d>&e\nf\\*g\\_h\\|i\\\\j \\[k\\] #l"), std::string::npos)
                << content;
            EXPECT_NE(content.find("480 a\"b'c<d>&e"), std::string::npos) << content;
            EXPECT_EQ(parsed["allowed_mentions"], json::parse(R"({"parse":[]})"));
            EXPECT_EQ(body.find_first_of("<>&"), std::string::npos);
            break;
        }
        case WebhookFormat::json:
            EXPECT_EQ(parsed["target"], tw.key);
            EXPECT_EQ(parsed["kind"], "alert");
            EXPECT_EQ(parsed["ip"], "192.0.2.10");
            EXPECT_EQ(parsed["port"], 5060);
            EXPECT_EQ(parsed["loss"], 66.7);
            EXPECT_TRUE(parsed["hop"].is_null());
            EXPECT_EQ(parsed["time"], "2023-11-14T22:13:20Z");
            // The text's tables are fixed-width like Slack's: a backquote in a cell is '.
            EXPECT_NE(parsed["text"].get<std::string>().find("480 a\"b'c<d>&e f*g_h|i\\j [k] #l"),
                      std::string::npos);
            EXPECT_EQ(body.find_first_of("<>&"), std::string::npos);
            break;
        }
    }
}

TEST(NotifyFormat, DiscordCutsALongSnapshotAtALineEnd) {
    NotifyMessage m;
    m.title = "SIP Alert";
    m.target = "t [1]";
    m.line = "[SIP ALERT] t [1] \u2014 UDP 192.0.2.10:5060 \u2014 Loss 100.0%";
    SnapshotTable table;
    table.widths = {15, 40};
    table.heading = {"srv", "last"};
    table.dashes = {"---", "----"};
    // 60 rows of 59 characters, each with a two-byte character: about 3,600 characters in all.
    for (int i = 0; i < 60; ++i)
        table.rows.push_back({"192.0.2." + std::to_string(i), "\xC3\xA9" + std::string(38, 'x')});
    m.tables.emplace_back("", table);
    m.tables.emplace_back("ICMP snapshot:", table);

    const std::string content = discord_content(m);
    EXPECT_LE(utf16_length(content), DISCORD_CONTENT_LIMIT);
    EXPECT_GT(utf16_length(content), DISCORD_CONTENT_LIMIT - 120) << "room left unused";
    EXPECT_EQ(content.rfind("\xF0\x9F\x9A\xA8 **SIP Alert** \u2014 t \\[1\\]\n", 0), 0u) << content;
    // One whole code block of whole lines, then the note of what was left out, which adds up.
    std::vector<std::string> lines;
    for (std::size_t from = 0;;) {
        const auto nl = content.find('\n', from);
        lines.push_back(content.substr(from, nl - from));
        if (nl == std::string::npos)
            break;
        from = nl + 1;
    }
    const auto open = std::find(lines.begin(), lines.end(), "```");
    ASSERT_NE(open, lines.end());
    const auto close = std::find(open + 1, lines.end(), "```");
    ASSERT_NE(close, lines.end());
    EXPECT_EQ(close + 2, lines.end()) << content;
    const auto shown = static_cast<std::size_t>(close - open - 1);
    const std::vector<std::string> all = table.lines();
    EXPECT_TRUE(std::equal(open + 1, close, all.begin()));
    EXPECT_EQ(lines.back(), "\u2026 " + std::to_string(2 * all.size() - shown) + " snapshot lines left out");
    // The whole message when it fits.
    m.tables.resize(1);
    m.tables[0].second.rows.resize(3);
    const std::string whole = discord_content(m);
    EXPECT_EQ(whole.substr(whole.size() - 4), "\n```");
    EXPECT_EQ(whole.find("left out"), std::string::npos);

    // A line too long for any table: cut between characters, never after a lone backslash.
    m.line = std::string(1990, 'y') + "\xF0\x9F\x98\x80" + "**";
    const std::string cut = discord_content(m, 1997);
    EXPECT_LE(utf16_length(cut), 1997u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
    EXPECT_EQ(cut.find("```"), std::string::npos);
    m.line = std::string(1990, 'y') + "**";
    const std::string at_escape = discord_content(m, 2000);
    EXPECT_NE(at_escape.substr(at_escape.size() - 5, 2), "y\\") << "dangling escape";
}

TEST(NotifyEpisode, DurationAndMeasureTexts) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0 s"}, {38.9, "38 s"}, {60, "1 min 00 s"}, {724, "12 min 04 s"}, {3724, "1 h 02 min 04 s"}};
    for (const auto& c : cases)
        EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(measure_text("loss", 47.5), "loss 47.5 %");
    EXPECT_EQ(measure_text("p95", 312.0), "p95 312.0 ms");
    EXPECT_EQ(measure_text("jitter", 45.25), "jitter 45.2 ms");
    EXPECT_EQ(measure_text("mos", 2.94), "MOS 2.94");
}

} // namespace
} // namespace corvane
