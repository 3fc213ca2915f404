// What a webhook message is made of: the ASCII JSON body, the request headers taken from the
// settings' headers JSON, and the fixed-width snapshot tables of a target's hops and SIP probes.
// Pure functions; thread-safe. The sending itself is in webhook_post.h.
#pragma once

#include "core/probing/target_view.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// {"text": <message>} exactly so: one blank after the colon, no other white space, no line end.
std::string webhook_body(std::string_view message);

using HttpHeader = std::pair<std::string, std::string>;

inline constexpr const char* HEADERS_NOT_OBJECT = "Headers must be a JSON object";

struct HeaderMembers {
    std::vector<HttpHeader> headers;  // in the object's order
    std::optional<std::string> error; // the JSON reader's description, or HEADERS_NOT_OBJECT
};

// The members of the JSON object in `text` (an empty text counts as {}) as request headers, for
// both the alerts and the settings' webhook test: a text value as it is, any other value as its
// compact JSON text (5 -> 5, true -> true). Whether a header can be sent is the sender's check.
HeaderMembers header_members(const std::string& text);

// The headers of the settings' webhook test: `text` (already trimmed) as header_members gives it
// (its error is the {e} of "Invalid headers JSON: {e}"); for an empty object the one header
// Content-Type: application/json.
HeaderMembers webhook_test_headers(const std::string& text);

// The headers of an alert message: the members of `header_members` in order (names count without
// regard to letter case: a later spelling takes the earlier one's place), then
// "Content-Type: application/json" unless a member is named exactly "Content-Type". Text that is
// not a JSON object gives no members.
std::vector<HttpHeader> webhook_headers(const std::string& headers_json);

// A snapshot table as cells: its heading, its rows (at most the first 18) and the column widths of
// the fixed-width form. Cells are the texts as shown, outside text unchanged.
struct SnapshotTable {
    std::vector<std::string> heading;
    std::vector<std::string> dashes;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> widths;

    bool empty() const { return heading.empty(); }
    // The heading line, the dash line and one line per row, each laid out as in the code fence
    // (a backquote in a cell becomes ').
    std::vector<std::string> lines() const;
};

SnapshotTable icmp_snapshot_table(const TargetView& tw);
// No heading and no rows when the target has no SIP probes.
SnapshotTable sip_snapshot_table(const TargetView& tw);

// The table's lines in code fences, joined by LF, no line end after the closing fence; empty text
// for an empty table.
std::string fenced_snapshot(const SnapshotTable& table);

// The hop table (at most the first 18 hops) and the SIP table (empty text without probes), in
// code fences, lines joined by LF, no line end after the closing fence.
std::string format_icmp_snapshot(const TargetView& tw);
std::string format_sip_snapshot(const TargetView& tw);

} // namespace corvane
