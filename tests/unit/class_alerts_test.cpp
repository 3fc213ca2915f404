// The voice class alerts over sequences of views: one "marking cleared" per episode with its
// Resolved, and "voice-class loss" at the alert hop after its breaches in a row.
#include "core/analysis/class_alerts.h"
#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::window_stats;

// Three hops, all answering; `cleared` clears the marking at hop 3; `lost` of 10 rounds lost at hop 3.
ClassView view(bool cleared, int lost = 0) {
    ClassView v;
    const char* ips[] = {"192.0.2.1", "198.51.100.2", "203.0.113.10"};
    for (int i = 0; i < 3; ++i) {
        ClassHop h;
        h.hop = i + 1;
        h.ip = ips[i];
        h.dscp = cleared && i == 2 ? 0 : 46;
        h.remarked = cleared && i == 2;
        h.destination = i == 2;
        h.stats =
            window_stats(i == 2 ? lost : 0,
                         std::vector<std::int64_t>(static_cast<std::size_t>(10 - (i == 2 ? lost : 0)), 5));
        v.hops.push_back(h);
    }
    if (cleared)
        v.changed_at_hop = 3;
    return v;
}

std::vector<std::string> lines(const std::vector<NotifyMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms)
        out.push_back(std::string(notify_kind_name(m.kind)) + " " + m.line);
    return out;
}

TEST(ClassAlerts, MarkingClearedOncePerEpisodeWithItsResolved) {
    ClassAlertState state;
    ClassAlertParams p;
    p.episode.k = 3;
    const std::string key = "203.0.113.10 [1]";
    std::vector<std::string> said;
    const bool cleared[] = {false, true, true, true, false, false, true, false, false, false, true};
    double now = 1000;
    for (bool c : cleared)
        for (const auto& l : lines(evaluate_class_alerts(key, view(c), state, p, now += 1)))
            said.push_back(l);
    // The episode goes on through one clean evaluation (fewer than K in a row); the last clearing
    // starts a new one.
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "alert [MARKING CLEARED] 203.0.113.10 [1] \u2014 EF cleared between hop 2 (198.51.100.2) "
                  "and hop 3 (203.0.113.10)",
                  "resolved Resolved: EF kept to the destination for 203.0.113.10 [1] after 8 s",
                  "alert [MARKING CLEARED] 203.0.113.10 [1] \u2014 EF cleared between hop 2 (198.51.100.2) "
                  "and hop 3 (203.0.113.10)"}));
}

TEST(ClassAlerts, RoundsWithoutAnyQuoteSayNothingOfTheMarking) {
    ClassAlertState state;
    ClassAlertParams p;
    p.episode.k = 2;
    ClassView silent = view(false);
    for (auto& h : silent.hops)
        h.dscp.reset();
    EXPECT_EQ(evaluate_class_alerts("t", view(true), state, p, 1).size(), 1u);
    for (double t = 2; t < 10; ++t)
        EXPECT_TRUE(evaluate_class_alerts("t", silent, state, p, t).empty());
    EXPECT_TRUE(state.marking.active());
}

TEST(ClassAlerts, VoiceClassLossAfterItsBreachesInARow) {
    ClassAlertState state;
    ClassAlertParams p;
    p.threshold = 10;
    p.breaches_to_fire = 3;
    p.episode.k = 2;
    std::vector<std::string> said;
    const int lost[] = {0, 2, 2, 0, 2, 2, 2, 3, 0, 0, 0};
    double now = 0;
    for (int l : lost)
        for (const auto& x : lines(evaluate_class_alerts("t", view(false, l), state, p, now += 1)))
            said.push_back(x);
    EXPECT_EQ(
        said,
        (std::vector<std::string>{
            "alert [VOICE-CLASS LOSS] t \u2014 Hop #3 203.0.113.10 \u2014 Loss 20.0% of EF-marked probes",
            "resolved Resolved: voice-class loss at hop #3 of t after 3 s (worst loss 30.0 %)"}));
}

TEST(ClassAlerts, LossIsWatchedAtTheAlertHop) {
    ClassAlertState state;
    ClassAlertParams p;
    p.breaches_to_fire = 1;
    p.alert_hop = 2; // hop 2 loses nothing; hop 3's loss is not its alert
    for (double t = 1; t < 5; ++t)
        EXPECT_TRUE(evaluate_class_alerts("t", view(false, 5), state, p, t).empty());
    p.alert_hop = 3;
    EXPECT_EQ(evaluate_class_alerts("t", view(false, 5), state, p, 6).size(), 1u);
}

} // namespace
} // namespace corvane
