// The alarm's sound loop and its sequencing, with the audio output replaced by recorders.
#include "core/notify/alarm_sound.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Records what the loop played; music blocks like the real one until it is told to stop.
struct Recorder {
    std::atomic<int> beeps{0};
    std::atomic<int> music_starts{0};
    std::atomic<int> playing{0};
    // Highest value that playing has reached; 1 means something played and no two sounds
    // overlapped.
    std::atomic<int> most_at_once{0};
    // Not atomic, so a test sets it before start() and leaves it alone while a sound thread may
    // read it.
    bool music_works = true;

    void enter() {
        const int now = ++playing;
        int seen = most_at_once.load();
        // A failed exchange reloads seen, so the loop ends when this thread has stored its count
        // or another has stored one at least as high.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
    }

    // The lambdas capture this, so the recorder has to outlive the threads using the output; the
    // tests declare it before AlarmSoundThreads. The pause does nothing, so bursts follow one
    // another without delay, and the bell is left empty.
    SoundOutput output() {
        return SoundOutput{[this](const std::string&, const std::function<bool()>& wait_stop) {
                               // False tells the loop that no music can play, which makes it beep
                               // instead. Returning before the count keeps music_starts at 0 for a
                               // failing player.
                               if (!music_works)
                                   return false;
                               ++music_starts;
                               enter();
                               while (!wait_stop()) {
                               }
                               --playing;
                               return true;
                           },
                           [this] {
                               enter();
                               ++beeps;
                               // A beep takes time, so that two overlapping sound threads would show.
                               std::this_thread::sleep_for(1ms);
                               --playing;
                               return true;
                           },
                           [](std::chrono::milliseconds) {}, {}};
    }
};

TEST(AlarmSound, FallbackBeepsWholeBurstsUntilStopped) {
    for (const bool music_fails : {false, true}) {
        Recorder rec;
        rec.music_works = !music_fails;
        // Empty path: no music at all; a failing music player: the same pattern.
        const std::string path = music_fails ? "alarm.wav" : "";
        StopEvent stop;
        AlarmSoundThreads threads(rec.output());
        // The event lives on the stack, so the shared_ptr gets a deleter that does nothing, and
        // wait_idle() has to see the thread end before the event goes out of scope.
        threads.start(path, std::shared_ptr<const StopEvent>(&stop, [](const StopEvent*) {}));
        // Six beeps are two bursts of three, so the pattern has repeated before the stop comes.
        ASSERT_TRUE(test::wait_until([&] { return rec.beeps.load() >= 6; }));
        stop.set();
        ASSERT_TRUE(threads.wait_idle(5s));
        EXPECT_EQ(rec.beeps.load() % 3, 0) << "a burst is always finished";
        EXPECT_EQ(rec.music_starts.load(), 0);
    }
}

TEST(AlarmSound, MusicPlaysUntilStoppedWithoutBeeps) {
    Recorder rec;
    auto stop = std::make_shared<StopEvent>();
    AlarmSoundThreads threads(rec.output());
    threads.start("alarm.wav", stop);
    ASSERT_TRUE(test::wait_until([&] { return rec.playing.load() == 1; }));
    // The music is inside its blocking loop by now, so a wait of zero length has to report a busy
    // thread.
    EXPECT_FALSE(threads.wait_idle(0ms));
    stop->set();
    ASSERT_TRUE(threads.wait_idle(5s));
    EXPECT_EQ(rec.beeps.load(), 0);
    EXPECT_EQ(rec.music_starts.load(), 1);
}

TEST(AlarmSound, ANewAlarmRightAfterAcknowledgeNeverPlaysTwoSounds) {
    for (const bool music : {true, false}) {
        Recorder rec;
        rec.music_works = music;
        AlarmSoundThreads threads(rec.output());
        for (int round = 0; round < 5; ++round) {
            auto stop = std::make_shared<StopEvent>();
            threads.start("alarm.wav", stop);
            // This round's sound has begun (after the previous thread ended) ...
            if (music) {
                ASSERT_TRUE(test::wait_until([&] { return rec.music_starts.load() == round + 1; }));
            } else {
                // Beeps add up over the rounds, so the bound rises by one burst each round: 3, 6,
                // 9, 12, 15.
                ASSERT_TRUE(test::wait_until([&] { return rec.beeps.load() >= 3 * (round + 1); }));
            }
            stop->set(); // ... and is acknowledged; the next alarm starts at once
        }
        auto last = std::make_shared<StopEvent>();
        threads.start("alarm.wav", last);
        if (music) {
            // Five rounds and this last alarm make six starts.
            ASSERT_TRUE(test::wait_until([&] { return rec.music_starts.load() == 6; }));
        }
        last->set();
        ASSERT_TRUE(threads.wait_idle(10s));
        // Exactly 1 also shows that enter() was reached; a run without any sound would leave 0.
        EXPECT_EQ(rec.most_at_once.load(), 1);
    }
}

TEST(AlarmSound, WithoutADeviceTheLoopSaysSoOnceAndRingsTheBellWithoutTryingTheDeviceAgain) {
    std::atomic<int> tries{0}, bells{0}, reports{0};
    SoundOutput out{[](const std::string&, const std::function<bool()>&) { return false; },
                    [&] {
                        // Counts attempts on the device; failing the first one has to switch the
                        // loop to the bell for good.
                        ++tries;
                        return false;
                    },
                    [](std::chrono::milliseconds) {}, [&] { ++bells; }};
    auto stop = std::make_shared<StopEvent>();
    AlarmSoundThreads threads(out);
    threads.start("alarm.wav", stop, [&] { ++reports; });
    // Nine bells are three bursts, enough for a second attempt on the device to have shown up in
    // tries.
    ASSERT_TRUE(test::wait_until([&] { return bells.load() >= 9; }));
    stop->set();
    ASSERT_TRUE(threads.wait_idle(5s));
    EXPECT_EQ(tries.load(), 1);
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(bells.load() % 3, 0) << "a burst is always finished";
}

TEST(AlarmSound, AWorkingDeviceIsNeverReportedMissing) {
    Recorder rec;
    rec.music_works = false;
    std::atomic<int> reports{0};
    auto stop = std::make_shared<StopEvent>();
    AlarmSoundThreads threads(rec.output());
    threads.start("", stop, [&] { ++reports; });
    ASSERT_TRUE(test::wait_until([&] { return rec.beeps.load() >= 6; }));
    stop->set();
    ASSERT_TRUE(threads.wait_idle(5s));
    // Read after the thread has ended, so a report made late would be counted as well.
    EXPECT_EQ(reports.load(), 0);
}

TEST(AlarmSound, AStopBeforeTheThreadRunsPlaysNothing) {
    Recorder rec;
    auto stop = std::make_shared<StopEvent>();
    // Set before start(), so the loop has to look at the event before its first beep, not just
    // between bursts.
    stop->set();
    AlarmSoundThreads threads(rec.output());
    threads.start("", stop);
    ASSERT_TRUE(threads.wait_idle(5s));
    EXPECT_EQ(rec.beeps.load(), 0);
}

} // namespace
} // namespace corvane
