#include "core/notify/notify_format.h"

#include "core/platform/json_text.h"
#include "core/probing/number.h"

#include <cstdio>

namespace corvane {

namespace {

// A JSON string in plain ASCII that is also safe to place inside HTML: <, > and & as \u escapes
// (they stand for themselves in json_ascii_string's output, never inside an escape).
std::string jstr(std::string_view text) {
    const std::string plain = json_ascii_string(text);
    std::string out;
    out.reserve(plain.size());
    for (char c : plain) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

// The Unicode emoji that opens a message of each kind, where a service shows no short codes.
const char* emoji(NotifyKind kind) {
    switch (kind) {
    case NotifyKind::alert:
        return "\xF0\x9F\x9A\xA8 "; // U+1F6A8 police car light
    case NotifyKind::reminder:
        return "\xE2\x8F\xB0 "; // U+23F0 alarm clock
    case NotifyKind::resolved:
        return "\xE2\x9C\x85 "; // U+2705 check mark
    case NotifyKind::route:
        return "\xF0\x9F\x94\x80 "; // U+1F500 twisted rightwards arrows
    case NotifyKind::test:
        break;
    }
    return "";
}

std::string heading(const NotifyMessage& m) {
    return m.title + " \u2014 " + m.target;
}

std::string num_or_null(const std::optional<Num>& v) {
    return v ? format_plain(*v) : "null";
}
std::string text_or_null(const std::string& s) {
    return s.empty() ? "null" : jstr(s);
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Discord markup in outside text: each markup character escaped with a backslash; the ones that
// only act at the start of a line (headings, quotes, lists) there alone.
std::string discord_escape(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        const bool markup = c == '\\' || c == '*' || c == '_' || c == '~' || c == '`' || c == '|' ||
                            c == '[' || c == ']' || (line_start && (c == '#' || c == '>' || c == '-'));
        if (markup)
            out += '\\';
        out += c;
        line_start = c == '\n';
    }
    return out;
}

// The longest start of `text` of at most `units` UTF-16 units, cut between characters and never
// after a lone escaping backslash.
std::string cut_to(std::string_view text, std::size_t units) {
    std::size_t used = 0, end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        while (i + len > text.size() ||
               (len > 1 && !is_continuation(static_cast<unsigned char>(text[i + len - 1]))))
            --len;
        const std::size_t w = len == 4 ? 2 : 1;
        if (used + w > units)
            break;
        used += w;
        i += len;
        end = i;
    }
    std::string out(text.substr(0, end));
    std::size_t slashes = 0;
    while (slashes < out.size() && out[out.size() - 1 - slashes] == '\\')
        ++slashes;
    if (slashes % 2 == 1)
        out.pop_back();
    return out;
}

} // namespace

std::optional<WebhookFormat> parse_webhook_format(std::string_view name) {
    if (name == "slack")
        return WebhookFormat::slack;
    if (name == "teams")
        return WebhookFormat::teams;
    if (name == "discord")
        return WebhookFormat::discord;
    if (name == "json")
        return WebhookFormat::json;
    return std::nullopt;
}

WebhookFormat webhook_format_or_slack(std::string_view name) {
    return parse_webhook_format(name).value_or(WebhookFormat::slack);
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t n = 0;
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_continuation(c))
            n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

std::string notify_body(WebhookFormat format, const NotifyMessage& m) {
    switch (format) {
    case WebhookFormat::teams:
        return teams_body(m);
    case WebhookFormat::discord:
        return "{\"content\":" + jstr(discord_content(m)) + ",\"allowed_mentions\":{\"parse\":[]}}";
    case WebhookFormat::json:
        return json_body(m);
    case WebhookFormat::slack:
        break;
    }
    return webhook_body(slack_text(m));
}

std::string teams_body(const NotifyMessage& m) {
    auto text_block = [](const std::string& text, const std::string& extra) {
        return "{\"type\":\"TextBlock\",\"text\":" + jstr(text) + extra + ",\"wrap\":true}";
    };
    std::string items;
    auto add = [&items](const std::string& item) {
        if (!items.empty())
            items += ",";
        items += item;
    };
    if (m.kind != NotifyKind::test)
        add(text_block(emoji(m.kind) + heading(m), ",\"weight\":\"Bolder\",\"size\":\"Medium\""));
    add(text_block(m.line, ""));
    for (const auto& [caption, raw] : m.tables) {
        if (raw.empty())
            continue;
        const SnapshotTable table = one_line_cells(raw);
        if (!caption.empty())
            add(text_block(caption, ",\"isSubtle\":true"));
        std::string columns;
        for (std::size_t w : table.widths)
            columns += (columns.empty() ? "" : ",") + std::string("{\"width\":") + std::to_string(w) + "}";
        auto row = [](const std::vector<std::string>& cells, bool bold) {
            std::string out = "{\"type\":\"TableRow\",\"cells\":[";
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i)
                    out += ",";
                out +=
                    "{\"type\":\"TableCell\",\"items\":[{\"type\":\"TextBlock\",\"text\":" + jstr(cells[i]) +
                    (bold ? ",\"weight\":\"Bolder\"" : "") + ",\"wrap\":true}]}";
            }
            return out + "]}";
        };
        std::string rows = row(table.heading, true);
        for (const auto& r : table.rows)
            rows += "," + row(r, false);
        add("{\"type\":\"Table\",\"firstRowAsHeaders\":true,\"columns\":[" + columns + "],\"rows\":[" + rows +
            "]}");
    }
    return "{\"type\":\"message\",\"attachments\":[{\"contentType\":\"application/"
           "vnd.microsoft.card.adaptive\","
           "\"contentUrl\":null,\"content\":{\"$schema\":\"http://adaptivecards.io/schemas/"
           "adaptive-card.json\","
           "\"type\":\"AdaptiveCard\",\"version\":\"1.5\",\"body\":[" +
           items + "]}}]}";
}

std::string discord_content(const NotifyMessage& m, std::size_t limit) {
    const std::string ellipsis = "\u2026";
    std::string out;
    if (m.kind == NotifyKind::test)
        out = discord_escape(m.line);
    else
        out = std::string(emoji(m.kind)) + "**" + discord_escape(m.title) + "** \u2014 " +
              discord_escape(m.target) + "\n" + discord_escape(m.line);
    if (utf16_length(out) > limit)
        return cut_to(out, limit - 1) + ellipsis;

    std::vector<std::vector<std::string>> blocks;
    std::size_t total_lines = 0;
    for (const auto& [caption, table] : m.tables) {
        blocks.push_back(one_line_cells(table).lines());
        total_lines += blocks.back().size();
    }
    const std::string fence = "```";
    std::size_t used_lines = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::string& caption = m.tables[b].first;
        if (blocks[b].empty())
            continue;
        std::string block =
            "\n" + (caption.empty() ? std::string() : "_" + discord_escape(caption) + "_\n") + fence;
        std::string whole = block;
        for (const auto& l : blocks[b])
            whole += "\n" + l;
        whole += "\n" + fence;
        if (utf16_length(out) + utf16_length(whole) <= limit) {
            out += whole;
            used_lines += blocks[b].size();
            continue;
        }
        // Lines while they leave room for the closing fence and the note of what was left out.
        const std::size_t reserve = utf16_length("\n" + fence) + 48;
        std::size_t fitted = 0;
        for (const auto& l : blocks[b]) {
            if (utf16_length(out) + utf16_length(block) + utf16_length(l) + 1 + reserve > limit)
                break;
            block += "\n" + l;
            ++fitted;
        }
        if (fitted > 0) {
            out += block + "\n" + fence;
            used_lines += fitted;
        }
        const std::string note =
            "\n" + ellipsis + " " + std::to_string(total_lines - used_lines) + " snapshot lines left out";
        if (utf16_length(out) + utf16_length(note) <= limit)
            out += note;
        break;
    }
    return out;
}

std::string json_body(const NotifyMessage& m) {
    const ProbeStats* st = m.stats ? &*m.stats : nullptr;
    char mos[32] = "null";
    if (m.mos)
        std::snprintf(mos, sizeof mos, "%.2f", *m.mos);
    std::string out = "{\"kind\":\"" + std::string(notify_kind_name(m.kind)) + "\"";
    out += ",\"target\":" + text_or_null(m.target);
    out += ",\"hop\":" + (m.hop ? std::to_string(*m.hop) : std::string("null"));
    out += ",\"ip\":" + text_or_null(m.ip);
    out += ",\"loss\":" + (st && st->win_sent > 0 ? format_fixed1(st->win_loss) : std::string("null"));
    out += ",\"avg_rtt_ms\":" + (st ? num_or_null(st->avg_rtt) : "null");
    out += ",\"p95_rtt_ms\":" + (st && st->p95_rtt ? format_plain(*st->p95_rtt) : std::string("null"));
    out += ",\"jitter_ms\":" + (st ? num_or_null(st->jitter) : "null");
    out += std::string(",\"mos\":") + mos;
    out += ",\"time\":\"" + iso_utc(m.time) + "\"";
    out += ",\"text\":" + jstr(plain_text(m));
    out += ",\"condition\":" + text_or_null(m.condition);
    out += ",\"source\":" + text_or_null(m.source);
    out += ",\"port\":" + (m.port ? std::to_string(*m.port) : std::string("null"));
    out += ",\"proto\":" + text_or_null(m.proto);
    return out + "}";
}

} // namespace corvane
