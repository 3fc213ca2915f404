#include "core/probing/retrace.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>

namespace corvane {
namespace {

using test::FakeRunner;
using test::wait_until;

class NullHost : public WatchHost {
public:
    AppSettings settings_copy() const override { return {}; }
    std::optional<int> find_ifindex(const std::string&) override { return std::nullopt; }
    bool ensure_host_route(const std::string&, const std::string&, int) override { return true; }
    void set_status(const std::string&) override {}
};

TEST(Retracer, Schedule) {
    Retracer r(100);
    EXPECT_EQ(r.due("a"), std::nullopt); // unknown targets are not traced

    r.traced("a", 10);
    EXPECT_EQ(r.due("a"), 110);

    // A target without a path: 30, 60, then at most the interval.
    r.untraced("b", 0);
    EXPECT_EQ(r.due("b"), 30);
    r.untraced("b", 30);
    EXPECT_EQ(r.due("b"), 90);
    r.untraced("b", 90);
    EXPECT_EQ(r.due("b"), 190);
    r.traced("b", 200); // the back-off starts over after a path
    r.untraced("b", 300);
    EXPECT_EQ(r.due("b"), 330);

    // Without periodic re-traces a traced target waits for nothing, and retries grow to 300 s.
    Retracer off(0);
    off.traced("a", 0);
    EXPECT_EQ(off.due("a"), std::nullopt);
    double at = 0;
    for (double want : {30.0, 60.0, 120.0, 240.0, 300.0, 300.0}) {
        off.untraced("c", at);
        EXPECT_EQ(off.due("c"), at + want);
        at += want;
    }
    off.destination_state("a", true, 5); // re-tracing is off: no early one either
    EXPECT_EQ(off.due("a"), std::nullopt);

    // An interval below the first step caps the back-off.
    Retracer quick(10);
    quick.untraced("d", 0);
    EXPECT_EQ(quick.due("d"), 10);

    // A new interval reschedules traced targets from now.
    r.set_interval(50, 120);
    EXPECT_EQ(r.due("a"), 170);

    // A change to confirm is traced again soon, whatever the interval, and then on the interval.
    r.confirm("a", 130);
    EXPECT_EQ(r.due("a"), 130 + Retracer::kConfirmSeconds);
    r.traced("a", 140);
    EXPECT_EQ(r.due("a"), 190);
}

TEST(Retracer, FirstBreachOfTheDestinationRetracesAtOnceAtMostOnceAMinute) {
    Retracer r(300);
    r.traced("a", 0);
    struct Step {
        double now;
        bool breached;
        std::optional<double> due;
    } steps[] = {
        {1, false, 300}, {2, true, 2},   // the first tick of a breach
        {3, true, 2},                    // a breach that goes on asks nothing more
        {4, false, 2},   {5, true, 2},   // a new breach within a minute of the last early one
        {6, false, 2},   {62, true, 62}, // a minute later it does
    };
    for (const auto& s : steps) {
        r.destination_state("a", s.breached, s.now);
        EXPECT_EQ(r.due("a"), s.due) << s.now;
    }
}

TEST(Retracer, TracesRunOffTheCallerAndComeBackOnce) {
    NullHost host;
    std::atomic<int> traces{0};
    auto runner = std::make_shared<FakeRunner>([&](const Argv& argv) {
        if (argv[0] == "tracert") {
            ++traces;
            return CommandResult{0, "  1  <1 ms  192.0.2.1\n  2  1 ms  203.0.113.10\n"};
        }
        return CommandResult{1, ""};
    });
    auto tw = std::make_shared<TargetWatch>("203.0.113.10", host, runner, windows_dialect());
    const Retracer::Targets targets{{"t [1]", tw}};
    Retracer r(10);
    r.traced("t [1]", 0);
    EXPECT_TRUE(r.poll(targets, 9).empty());
    EXPECT_EQ(traces.load(), 0);

    std::vector<Retracer::Result> got;
    ASSERT_TRUE(wait_until([&] {
        for (auto& res : r.poll(targets, 10))
            got.push_back(std::move(res));
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "t [1]");
    EXPECT_EQ(got[0].hops, (std::vector<HopInfo>{{1, "192.0.2.1", ""}, {2, "203.0.113.10", ""}}));
    EXPECT_EQ(traces.load(), 1);
    EXPECT_TRUE(tw->hops()->empty()); // the watch's path is the caller's to change
    // Until told what came of it, the target is not traced again.
    EXPECT_EQ(r.due("t [1]"), std::nullopt);
    EXPECT_TRUE(r.poll(targets, 100).empty());
    EXPECT_EQ(traces.load(), 1);
}

} // namespace
} // namespace corvane
