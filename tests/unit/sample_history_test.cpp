#include "core/history/sample_history.h"
#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace corvane {
namespace {

SecondSlot slot_of(std::initializer_list<std::pair<bool, std::optional<std::int64_t>>> rounds) {
    SecondSlot s;
    for (const auto& [ok, rtt] : rounds)
        s.add(ok, rtt);
    return s;
}

TEST(SecondSlot, CountsRoundsLossAndTheMeanTime) {
    struct Case {
        SecondSlot slot;
        int rounds, lost;
        std::optional<std::int64_t> rtt;
    };
    const Case cases[] = {
        {slot_of({}), 0, 0, std::nullopt},
        {slot_of({{true, 0}}), 1, 0, 0},
        {slot_of({{true, 14}}), 1, 0, 14},
        {slot_of({{true, 511}}), 1, 0, 511},
        {slot_of({{true, 900}}), 1, 0, 896}, // 16 ms steps above 511
        {slot_of({{true, 99999}}), 1, 0, SecondSlot::kMaxRtt},
        {slot_of({{false, std::nullopt}}), 1, 1, std::nullopt},
        {slot_of({{true, std::nullopt}}), 1, 0, std::nullopt}, // a reply without a time
        {slot_of({{true, 10}, {false, std::nullopt}, {true, 20}}), 3, 1, 15},
        {slot_of({{true, 10}, {true, 11}, {true, 13}}), 3, 0, 11},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].slot.rounds(), cases[i].rounds) << i;
        EXPECT_EQ(cases[i].slot.lost(), cases[i].lost) << i;
        EXPECT_EQ(cases[i].slot.rtt(), cases[i].rtt) << i;
    }
    // It saturates at 7 rounds rather than wrapping.
    SecondSlot full;
    for (int i = 0; i < 9; ++i)
        full.add(false, std::nullopt);
    EXPECT_EQ(full.rounds(), 7);
    EXPECT_EQ(full.lost(), 7);
}

// Times measured finer than whole milliseconds keep their fraction (to 1/256 ms) in the slot's mean;
// the whole milliseconds are its floor. A slot of whole milliseconds keeps its fraction at 0.
TEST(SecondSlot, KeepsTheMeasuredTimesFraction) {
    struct Round {
        bool ok;
        std::optional<std::int64_t> rtt;
        std::optional<double> exact;
    };
    struct Case {
        std::vector<Round> rounds;
        std::optional<std::int64_t> rtt;
        std::optional<double> rtt_ms;
    };
    const Case cases[] = {
        {{{true, 39, 39.93}}, 39, 39.93},
        {{{true, 0, 0.43}}, 0, 0.43},
        {{{true, 0, 0.25}, {true, 0, 0.5}}, 0, 0.375},
        {{{true, 39, 39.6}, {false, std::nullopt, std::nullopt}, {true, 40, 40.2}}, 39, 39.9},
        {{{true, 511, 511.75}}, 511, 511.75},
        {{{true, 900, 900.7}}, 896, 896.0}, // above 511 ms the 16 ms steps, no fraction
        {{{true, 10, std::nullopt}, {true, 11, std::nullopt}, {true, 13, std::nullopt}}, 11, 11.0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SecondSlot s;
        for (const Round& r : cases[i].rounds)
            s.add(r.ok, r.rtt, r.exact);
        EXPECT_EQ(s.rtt(), cases[i].rtt) << i;
        ASSERT_TRUE(s.rtt_ms()) << i;
        EXPECT_NEAR(*s.rtt_ms(), *cases[i].rtt_ms, 1.0 / SecondSlot::kFineSteps) << i;
    }
    EXPECT_EQ(slot_of({{true, 10}, {true, 11}}).fine(), 0);
}

// A series hands the fractions back in its ranges, and holds them only for hours that have them.
TEST(SampleSeries, KeepsMeasuredTimesAndTheirCostOnlyWhereMeasured) {
    SampleSeries whole, measured;
    const std::int64_t start = 1'700'002'800; // an hour's first second: one chunk each
    for (std::int64_t t = 0; t < 3600; ++t) {
        whole.append(start + t, true, 20);
        measured.append(start + t, true, 20, 20.4);
    }
    const SeriesRange r = measured.copy_range(start, start + 3600);
    ASSERT_EQ(r.seconds.size(), 3600u);
    EXPECT_EQ(r.seconds[17].rtt(), 20);
    EXPECT_NEAR(*r.seconds[17].rtt_ms(), 20.4, 1.0 / SecondSlot::kFineSteps);
    EXPECT_EQ(whole.copy_range(start, start + 1).seconds[0].rtt_ms(), 20.0);
    EXPECT_EQ(measured.memory_bytes(), whole.memory_bytes() + 3600u) << "one byte a second more";
}

// Five rounds a second (the shortest interval) for 25 hours: the series keeps the last 24 hours
// only, the last hour of it as seconds, and stays within 16 KiB.
TEST(SampleSeries, DayBoundHoldsAtTheShortestInterval) {
    SampleSeries s;
    const std::int64_t start = 1'700'000'000;
    const std::int64_t hours = 25;
    for (std::int64_t t = 0; t < hours * 3600; ++t)
        for (int i = 0; i < 5; ++i)
            s.append(start + t, i != 0 || t % 60 != 0, 20);
    const std::int64_t end = start + hours * 3600;
    const std::size_t bytes = s.memory_bytes();
    std::cout << "memory for one series, 24 h at 0.2 s: " << bytes << " bytes\n";
    // Seventy minutes of seconds at most, and a day of minutes.
    EXPECT_LE(bytes, 16u * 1024u);

    const SeriesRange all = s.copy_range(end - 25 * 3600, end);
    ASSERT_EQ(all.seconds.size(), 25u * 3600u);
    // The first hour is gone; the last hour is whole; the hours between are minutes: each with
    // its 300 rounds and one loss, spread over its seconds.
    EXPECT_EQ(all.seconds[3600 - 1].rounds(), 0);
    const std::size_t whole = static_cast<std::size_t>(all.whole_from - all.first);
    EXPECT_GE(whole, 3600u);
    EXPECT_LE(whole, all.seconds.size() - 3600u);
    EXPECT_EQ(whole % 60, 0u); // minutes count from the first round
    for (std::size_t i = whole; i < all.seconds.size(); ++i) {
        ASSERT_EQ(all.seconds[i].rounds(), 5) << i;
        ASSERT_EQ(all.seconds[i].lost(), (all.first + static_cast<std::int64_t>(i) - start) % 60 == 0 ? 1 : 0)
            << i;
        ASSERT_EQ(all.seconds[i].rtt(), 20) << i;
    }
    for (std::size_t minute = 3600; minute < whole; minute += 60) {
        int rounds = 0, lost = 0;
        for (std::size_t i = minute; i < minute + 60; ++i) {
            ASSERT_EQ(all.seconds[i].rounds(), 5) << i;
            rounds += all.seconds[i].rounds();
            lost += all.seconds[i].lost();
            if (all.seconds[i].rounds() > all.seconds[i].lost()) {
                ASSERT_EQ(all.seconds[i].rtt(), 20) << i;
            }
        }
        ASSERT_EQ(rounds, 300) << minute;
        ASSERT_EQ(lost, 1) << minute;
    }
}

// Beyond the hour a minute keeps its rounds, losses and mean time, spread evenly when read; a late
// round of a minute's second counts in the minute.
TEST(SampleSeries, MinutesBeyondTheHourKeepTheirCountsAndMeanTime) {
    SampleSeries s;
    const std::int64_t start = 1'700'000'000;
    // One minute from the first round, 40 of its seconds with a round: 20 answered at 10 ms, 10 at
    // 30 ms, 10 lost.
    for (int i = 0; i < 40; ++i)
        s.append(start + i, i % 4 != 3, i % 4 == 3 ? std::nullopt : std::optional<std::int64_t>(i % 4 == 2 ? 30 : 10));
    // Two hours on, that minute is a minute.
    s.append(start + 2 * 3600, true, 5);
    s.append(start + 59, false, std::nullopt); // late, lost
    const SeriesRange r = s.copy_range(start, start + 60);
    ASSERT_LE(r.whole_from, start + 2 * 3600);
    ASSERT_GE(r.whole_from, start + 60);
    int rounds = 0, lost = 0;
    for (const SecondSlot& slot : r.seconds) {
        rounds += slot.rounds();
        lost += slot.lost();
        if (slot.rounds() > slot.lost()) {
            // (20 x 10 + 10 x 30) / 30 answered
            EXPECT_EQ(slot.rtt(), 17);
        }
    }
    EXPECT_EQ(rounds, 41);
    EXPECT_EQ(lost, 11);
    // Evenly: no second holds more than one round of 41 a minute, and the losses are spread out.
    for (std::size_t i = 0; i + 6 < r.seconds.size(); ++i) {
        int within = 0;
        for (std::size_t k = i; k < i + 6; ++k)
            within += r.seconds[k].lost();
        EXPECT_LE(within, 2) << i;
    }
}

// A local midnight: the range across it reads the rounds of both days in order.
TEST(SampleSeries, RangeAcrossMidnight) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 17;
    tm.tm_isdst = -1;
    const std::int64_t midnight = std::mktime(&tm);
    SampleSeries s;
    for (std::int64_t t = midnight - 120; t < midnight + 120; ++t) {
        const bool lost = t >= midnight - 30 && t < midnight + 30;
        s.append(t, !lost, lost ? std::nullopt : std::optional<std::int64_t>((t - midnight + 200) / 10));
    }
    const SeriesRange r = s.copy_range(midnight - 60, midnight + 60);
    ASSERT_EQ(r.first, midnight - 60);
    ASSERT_EQ(r.seconds.size(), 120u);
    for (std::int64_t i = 0; i < 120; ++i) {
        const std::int64_t t = midnight - 60 + i;
        const bool lost = t >= midnight - 30 && t < midnight + 30;
        EXPECT_EQ(r.seconds[i].rounds(), 1) << i;
        EXPECT_EQ(r.seconds[i].lost(), lost ? 1 : 0) << i;
        if (!lost) {
            EXPECT_EQ(r.seconds[i].rtt(), (t - midnight + 200) / 10) << i;
        }
    }
    // Outside what was recorded the seconds are empty.
    const SeriesRange before = s.copy_range(midnight - 200, midnight - 110);
    EXPECT_EQ(before.seconds[79].rounds(), 0);
    EXPECT_EQ(before.seconds[80].rounds(), 1);
}

TEST(SampleHistory, SeriesPerTargetAlertsAndDrop) {
    test::ManualClock clock(1'700'000'000);
    SampleHistory h(&clock.mono());
    auto a = h.series("8.8.8.8 [1]", 1, hop_series("192.0.2.1"));
    EXPECT_EQ(h.series("8.8.8.8 [1]", 1, "192.0.2.1"), a); // the same series every time
    EXPECT_NE(h.series("8.8.8.8 [2]", 1, "192.0.2.1"), a);
    EXPECT_EQ(sip_series("UDP", "192.0.2.10", 5060), "SIP UDP 192.0.2.10:5060");
    EXPECT_EQ(sip_series("TCP", "2001:db8::10", 5060), "SIP TCP [2001:db8::10]:5060");
    EXPECT_EQ(sip_series("UDP", "sip.example.test", 5061), "SIP UDP sip.example.test:5061");
    EXPECT_EQ(h.find("8.8.8.8 [1]", 1, "192.0.2.9"), nullptr);

    const WallTime t0{std::chrono::seconds(1'700'000'000)};
    h.add_alert("8.8.8.8 [1]", "192.0.2.1", t0);
    clock.advance(90);
    h.add_alert("8.8.8.8 [1]", "SIP UDP 192.0.2.10:5060", t0 + std::chrono::seconds(90));
    EXPECT_EQ(
        h.alerts("8.8.8.8 [1]", 1'700'000'000, 1'700'000'100),
        (std::vector<AlertMark>{{1'700'000'000, "192.0.2.1"}, {1'700'000'090, "SIP UDP 192.0.2.10:5060"}}));
    EXPECT_EQ(h.alerts("8.8.8.8 [1]", 1'700'000'001, 1'700'000'090).size(), 0u);
    // Alerts older than a day go.
    clock.advance(24 * 3600 + 30 - 90);
    h.add_alert("8.8.8.8 [1]", "192.0.2.1", t0 + std::chrono::hours(24) + std::chrono::seconds(30));
    EXPECT_EQ(h.alerts("8.8.8.8 [1]", 0, 2'000'000'000).size(), 2u);

    h.drop_target("8.8.8.8 [1]");
    EXPECT_EQ(h.find("8.8.8.8 [1]", 1, "192.0.2.1"), nullptr);
    EXPECT_TRUE(h.alerts("8.8.8.8 [1]", 0, 2'000'000'000).empty());
    EXPECT_NE(h.find("8.8.8.8 [2]", 1, "192.0.2.1"), nullptr);
}

// The same address at two hop numbers is two series. A series nobody feeds is freed once its
// last round is a day old; one still fed, or with a round in the day, stays.
TEST(SampleHistory, SeriesByHopNumberFreedADayAfterTheirHopLeft) {
    test::ManualClock clock(1'700'000'000);
    SampleHistory h(&clock.mono());
    auto at2 = h.series("t [1]", 2, "192.0.2.1");
    auto at3 = h.series("t [1]", 3, "192.0.2.1");
    ASSERT_NE(at2, at3);
    at2->add_round(clock.now(), ProbeSample{true, 10, {}});
    at3->add_round(clock.now(), ProbeSample{false, std::nullopt, {}});
    const std::int64_t t0 = epoch_second(clock.now());
    EXPECT_EQ(h.find("t [1]", 2, "192.0.2.1")->copy_range(t0, t0 + 1).seconds[0].lost(), 0);
    EXPECT_EQ(h.find("t [1]", 3, "192.0.2.1")->copy_range(t0, t0 + 1).seconds[0].lost(), 1);
    EXPECT_EQ(h.find("t [1]", 4, "192.0.2.1"), nullptr);

    // Hop 2 leaves the path (its monitor goes); hop 3 is still fed; an idle one comes and goes.
    at2.reset();
    (void)h.series("t [1]", 5, "192.0.2.7");
    clock.advance(3600);
    at3->add_round(clock.now(), ProbeSample{true, 12, {}});
    (void)h.series("t [1]", 6, "192.0.2.8"); // frees the one of hop 5, which never had a round
    EXPECT_NE(h.find("t [1]", 2, "192.0.2.1"), nullptr);
    EXPECT_EQ(h.find("t [1]", 5, "192.0.2.7"), nullptr);
    clock.advance(86400 - 3600 + 1);
    (void)h.series("u [1]", 1, "192.0.2.9");
    EXPECT_EQ(h.find("t [1]", 2, "192.0.2.1"), nullptr);
    EXPECT_EQ(at3, h.find("t [1]", 3, "192.0.2.1"));
    at3.reset();
    (void)h.series("u [1]", 1, "192.0.2.9");
    EXPECT_NE(h.find("t [1]", 3, "192.0.2.1"), nullptr); // its last round is within the day
}

// One round a second from a monitor, by the wall and monotonic clocks of `clock`.
void rounds(SampleSeries& s, test::ManualClock& clock, int count, std::int64_t rtt) {
    for (int i = 0; i < count; ++i) {
        s.add_round(clock.now(), ProbeSample{true, rtt, {}});
        clock.advance(1);
    }
}

// A clock stepped a year ahead for one round and then corrected: the day before stays, recording
// goes on at the corrected time, and the stray round sits at its own wall time. An alert stamped
// a year ahead does not drop the alerts before it either.
TEST(SampleHistory, WallClockStepForwardLosesNothing) {
    const std::int64_t t0 = 1'700'000'000, year = 365 * 86400;
    test::ManualClock clock(static_cast<double>(t0));
    SampleHistory h(&clock.mono());
    auto s = h.series("t [1]", 1, "192.0.2.1");
    rounds(*s, clock, 100, 10);
    h.add_alert("t [1]", "192.0.2.1", clock.now());
    clock.set(static_cast<double>(t0 + 100 + year));
    rounds(*s, clock, 1, 30);
    h.add_alert("t [1]", "192.0.2.1", clock.now());
    clock.set(static_cast<double>(t0 + 101));
    rounds(*s, clock, 100, 20);

    const SeriesRange r = s->copy_range(t0, t0 + 201);
    for (std::int64_t i = 0; i < 201; ++i) {
        const SecondSlot slot = r.seconds[static_cast<std::size_t>(i)];
        ASSERT_EQ(slot.rounds(), i == 100 ? 0 : 1) << i;
        if (i != 100) {
            ASSERT_EQ(slot.rtt(), i < 100 ? 10 : 20) << i;
        }
    }
    const SeriesRange ahead = s->copy_range(t0 + year + 99, t0 + year + 102);
    EXPECT_EQ(ahead.seconds[1].rounds(), 1);
    EXPECT_EQ(ahead.seconds[1].rtt(), 30);
    EXPECT_EQ(ahead.seconds[0].rounds() + ahead.seconds[2].rounds(), 0);
    EXPECT_EQ(h.alerts("t [1]", t0, t0 + 2 * year).size(), 2u);
}

// A clock set back an hour: the hour recorded twice over reads as the later run only, the hour
// before it as it was; the day is still counted in elapsed time.
TEST(SampleHistory, WallClockSetBackMixesNothing) {
    const std::int64_t t0 = 1'700'000'000;
    test::ManualClock clock(static_cast<double>(t0));
    SampleHistory h(&clock.mono());
    auto s = h.series("t [1]", 1, "192.0.2.1");
    rounds(*s, clock, 7200, 10);
    clock.set(static_cast<double>(t0 + 3600));
    rounds(*s, clock, 3600, 20);

    const SeriesRange r = s->copy_range(t0, t0 + 7200);
    for (std::size_t i = 0; i < r.seconds.size(); ++i) {
        ASSERT_EQ(r.seconds[i].rounds(), 1) << i;
        ASSERT_EQ(r.seconds[i].rtt(), i < 3600 ? 10 : 20) << i;
    }
    // A day of elapsed time after the first hour ended, that hour is gone and the rest kept.
    clock.advance(86400 + 3600 - 1 - 3 * 3600);
    rounds(*s, clock, 1, 30);
    const SeriesRange later = s->copy_range(t0, t0 + 7200);
    EXPECT_EQ(later.seconds[0].rounds(), 0);
    EXPECT_EQ(later.seconds[3599].rounds(), 0);
    EXPECT_EQ(later.seconds[3600].rtt(), 20);
    EXPECT_EQ(later.seconds[7199].rtt(), 20);
}

// Monitors append while readers copy ranges and the window adds and drops targets (run under
// ThreadSanitizer in the TSan build).
TEST(SampleHistory, ConcurrentAppendsAndReads) {
    SampleHistory h;
    std::atomic<bool> stop{false};
    const std::int64_t start = 1'700'000'000;
    constexpr int kWriters = 3, kRounds = 20000;
    std::vector<std::thread> threads;
    // Held here as a monitor holds its series, so that the reader's h.series() frees neither.
    const std::shared_ptr<SampleSeries> fed[] = {h.series("t [1]", 1, "192.0.2.0"),
                                                 h.series("t [1]", 1, "192.0.2.1")};
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            auto s = fed[w % 2];
            for (int i = 0; i < kRounds; ++i)
                s->append(start + i / 4, i % 3 != 0, 12);
        });
    }
    // A monitor on the system clocks places its rounds on the shared line meanwhile.
    threads.emplace_back([&] {
        auto s = h.series("t [1]", 1, hop_series("192.0.2.9"));
        for (int i = 0; i < kRounds; ++i)
            s->add_round(std::chrono::system_clock::now(), ProbeSample{true, 5, {}});
    });
    std::atomic<long> seen{0};
    threads.emplace_back([&] {
        // Reads until the writers are done and at least one read saw their rounds.
        while (!stop || seen == 0) {
            for (const char* ip : {"192.0.2.0", "192.0.2.1"})
                if (auto s = h.find("t [1]", 1, ip))
                    for (const SecondSlot& slot : s->copy_range(start, start + kRounds / 4).seconds)
                        seen += slot.rounds();
            // Marked now: a mark at the rounds' old wall time could begin the shared line there,
            // and the system-clock rounds would then read as a clock step.
            h.add_alert("t [1]", "192.0.2.0", std::chrono::system_clock::now());
            (void)h.alerts("t [1]", start, start + 10);
            h.series("other [2]", 1, "192.0.2.5")->append(start, true, 1);
            h.drop_target("other [2]");
        }
    });
    for (int w = 0; w <= kWriters; ++w)
        threads[static_cast<std::size_t>(w)].join();
    stop = true;
    threads.back().join();
    // Two writers shared 192.0.2.0: each second holds their 8 rounds, saturated at 7; the seconds
    // beyond the last hour are minutes of 60 such seconds, spread back over them.
    const SeriesRange shared = h.find("t [1]", 1, "192.0.2.0")->copy_range(start, start + kRounds / 4);
    for (const SecondSlot& slot : shared.seconds)
        ASSERT_EQ(slot.rounds(), 7);
    const SeriesRange single = h.find("t [1]", 1, "192.0.2.1")->copy_range(start, start + kRounds / 4);
    for (const SecondSlot& slot : single.seconds)
        ASSERT_EQ(slot.rounds(), 4);
    EXPECT_GT(single.whole_from, start);
    EXPECT_GT(seen.load(), 0);
}

} // namespace
} // namespace corvane
