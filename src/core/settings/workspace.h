// The window's workspace: the targets it watches with their parameters and whether each was
// running, in corvane_workspace.json beside the settings file, so that a restart takes them up
// again. Written whole and atomically (owner-only) on every change; a file that cannot be read is
// renamed aside and never overwritten. Pure functions over a path; thread-safe for distinct paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* WORKSPACE_FILE_NAME = "corvane_workspace.json";

struct WorkspaceTarget {
    std::string key;  // as the host list showed it: "192.0.2.1 [1]"
    std::string host; // as typed
    std::optional<int> alert_hop;
    double threshold = 10.0;
    long long window = 60;
    double interval = 1.0;
    long long hyst_n = 3;
    long long hyst_k = 5;
    long long cooldown = 60;
    std::string network = "Auto";
    // "Auto", "IPv4" or "IPv6"; written to the file only when not "Auto".
    std::string family = "Auto";
    bool sip_enabled = false;
    std::string sip_server;
    std::vector<int> sip_ports{5060};
    std::string sip_proto = "UDP";
    bool running = false;
    bool operator==(const WorkspaceTarget&) const = default;
};

// The file's text for these targets.
std::string workspace_text(const std::vector<WorkspaceTarget>& targets);

struct WorkspaceRead {
    std::vector<WorkspaceTarget> targets;
    // The one status line when the file could not be used (it was moved aside, or could not be).
    std::optional<std::string> problem;
    // False when an unreadable file is still in place: it must not be written over.
    bool writable = true;
};

// Reads the workspace at `path`; a missing file is an empty workspace. A file that cannot be read
// (not JSON, not the expected shape) is renamed to "{path}.unreadable-YYYYmmdd-HHMMSS".
WorkspaceRead read_workspace(const std::string& path);

// Replaces the file with these targets; the error's description on failure.
std::optional<std::string> save_workspace(const std::string& path,
                                          const std::vector<WorkspaceTarget>& targets);

} // namespace corvane
