// The path of a target as it was recorded: its hops with AS and organisation and the network it was
// probed from, and its text as a "path" event of the history. Plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One hop of a path as it stood, with its AS and organisation (empty when not known).
struct PathHop {
    int hop = 0;
    std::string ip;
    std::string name;
    std::string asn;
    std::string org;
    friend bool operator==(const PathHop&, const PathHop&) = default;
};

// The path of a target and the network it was probed from ("Auto", "Voice", "Internet") with that
// network's local address (empty for Auto: the system's routing chooses).
struct PathRecord {
    std::string network = "Auto";
    std::string source;
    std::vector<PathHop> hops;
    friend bool operator==(const PathRecord&, const PathRecord&) = default;
};

// The text of a "path" event, and back (none when it is not one).
std::string path_event_text(const PathRecord& path);
std::optional<PathRecord> parse_path_event(const std::string& text);

} // namespace corvane
