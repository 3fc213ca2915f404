// One line per target for the views that show every site at a glance (the window's "Targets"
// table, the terminal, the tray): its status, the destination's figures, the MOS, where loss
// begins and the SIP state. Pure functions of a target view; thread-safe.
#pragma once

#include "core/analysis/stat_levels.h"
#include "core/probing/target_view.h"

#include <optional>
#include <string>

namespace corvane {

struct TargetSummary {
    std::string key;
    // The worst of the destination's loss, the SIP probes' loss (each against the target's
    // threshold, as the table cells colour them) and a source address that is not here; none
    // without data.
    Level status = Level::none;
    std::string status_text;            // "OK", "Degraded", "Trouble", "No data", "Stopped"
    std::string loss, avg, p95, jitter; // the destination's window, as the hop table shows them
    std::string mos;                    // "4.40"; empty without data
    std::string sip_mos;                // likewise, from the SIP probes
    std::string loss_begins;            // "hop 3 (203.0.113.10)", or "—"
    std::string sip;                    // "UDP 5060 200 OK 0.0%", the worst probe; empty without SIP
    std::string rate_limited;           // hop numbers marked rate-limited, "2, 5"; empty for none
    std::string note;                   // why the status is what it is, one sentence; may be empty
    // The voice class's marking ("EF kept to the destination", "EF cleared at hop 3"); empty while
    // the target does not probe it or no hop answered yet.
    std::string voice_class;
};

TargetSummary target_summary(const TargetView& v);

// "Trouble" and friends for a level.
const char* status_text(Level level);

} // namespace corvane
