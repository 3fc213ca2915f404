// What a webhook message is made of: the ASCII JSON body, the request headers taken from the
// settings' headers JSON, and the fixed-width snapshot tables of a target's hops and SIP probes.
// Pure functions; thread-safe. The sending itself is in webhook_post.h.
#pragma once

#include "core/analysis/target_view.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// {"text": <message>} exactly so: one blank after the colon, no other white space, no line end.
std::string webhook_body(std::string_view message);

using HttpHeader = std::pair<std::string, std::string>;

struct WebhookHeaders {
    std::vector<HttpHeader> headers;  // in the order they are sent
    std::optional<std::string> error; // a header that cannot be sent
};

// Headers from the settings' JSON text: each member of an object in its order (names count
// without regard to letter case: a later spelling takes the earlier one's place), then
// "Content-Type: application/json" unless a member is named exactly "Content-Type". Text that is
// not a JSON object gives no members; an empty text counts as {}.
WebhookHeaders webhook_headers(const std::string& headers_json);

// The hop table (at most the first 18 hops) and the SIP table (empty text without probes), in
// code fences, lines joined by LF, no line end after the closing fence.
std::string format_icmp_snapshot(const TargetView& tw);
std::string format_sip_snapshot(const TargetView& tw);

} // namespace corvane
