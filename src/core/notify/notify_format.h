// The webhook bodies of a notification, one per format. Pure functions; thread-safe.
//
//   slack    {"text": <slack_text>}: the body every alert has always had.
//   teams    a "message" with one Adaptive Card (version 1.5) attachment: the title in bold, the
//            line, and each snapshot as a Table element with its caption above it.
//   discord  {"content": ...} of at most 2000 characters, the snapshots in code blocks; what does
//            not fit is left out at a line's end and said so; mentions are never parsed.
//   json     one object: kind, target, hop, ip, loss, avg_rtt_ms, p95_rtt_ms, jitter_ms, mos,
//            time, text, then condition, source, port and proto (absent values as null).
// Every body is plain ASCII JSON; outside text (target names, organisations, SIP status lines)
// is escaped for JSON and, in Teams, Discord and JSON bodies, with <, > and & as \u escapes;
// Discord's markup characters in it are escaped with a backslash.
#pragma once

#include "core/notify/notify_message.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class WebhookFormat { slack, teams, discord, json };

// The format a settings value names ("slack", "teams", "discord", "json"); none for other text.
std::optional<WebhookFormat> parse_webhook_format(std::string_view name);
// Slack for every value that names no format.
WebhookFormat webhook_format_or_slack(std::string_view name);

inline constexpr std::size_t DISCORD_CONTENT_LIMIT = 2000;

std::string notify_body(WebhookFormat format, const NotifyMessage& m);

// The parts, for tests and the e-mail.
std::string teams_body(const NotifyMessage& m);
std::string discord_content(const NotifyMessage& m, std::size_t limit = DISCORD_CONTENT_LIMIT);
std::string json_body(const NotifyMessage& m);

// Length in UTF-16 code units, as chat services count a message's characters.
std::size_t utf16_length(std::string_view utf8);

} // namespace corvane
