#include "core/notify/alarm_sound.h"

#include "core/platform/background_thread.h"
#include "core/platform/beep.h"
#include "core/platform/sound.h"

#include <thread>
#include <utility>

namespace corvane {

using namespace std::chrono_literals;

void StopEvent::set() {
    {
        MutexLock g(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::is_set() const {
    MutexLock g(mutex_);
    return set_;
}

bool StopEvent::wait_for(std::chrono::milliseconds limit) const {
    MutexLock lk(mutex_);
    return cv_.wait_for(mutex_, limit, [this] {
        mutex_.assert_held();
        return set_;
    });
}

SoundOutput system_sound_output() {
    return SoundOutput{play_music_loop, beep_tone_once,
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, ring_bell_once};
}

void play_sound_loop(const std::string& path, const StopEvent& stop, const SoundOutput& out,
                     const std::function<void()>& no_device) {
    if (stop.is_set())
        return;
    if (!path.empty() && out.play_music(path, [&stop] { return stop.wait_for(100ms); }))
        return;
    bool device = true;
    auto beep = [&] {
        if (device && out.beep())
            return;
        if (device) {
            device = false;
            if (no_device)
                no_device();
        }
        if (out.bell)
            out.bell();
    };
    while (!stop.is_set()) {
        beep();
        out.pause(70ms);
        beep();
        out.pause(70ms);
        beep();
        for (int i = 0; i < 10; ++i) {
            if (stop.wait_for(100ms))
                break;
        }
    }
}

struct AlarmSoundThreads::Done {
    Mutex mutex;
    CondVar cv;
    bool done GUARDED_BY(mutex) = false;

    void finish() {
        {
            MutexLock g(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool wait_for(std::chrono::milliseconds limit) {
        MutexLock lk(mutex);
        return cv.wait_for(mutex, limit, [this] {
            mutex.assert_held();
            return done;
        });
    }
    void wait() {
        MutexLock lk(mutex);
        cv.wait(mutex, [this] {
            mutex.assert_held();
            return done;
        });
    }
};

AlarmSoundThreads::AlarmSoundThreads(SoundOutput out) : out_(std::move(out)) {}

void AlarmSoundThreads::start(std::string path, std::shared_ptr<const StopEvent> stop,
                              std::function<void()> no_device) {
    auto mine = std::make_shared<Done>();
    std::shared_ptr<Done> previous;
    {
        MutexLock g(mutex_);
        previous = std::exchange(last_, mine);
    }
    start_background_thread([out = out_, path = std::move(path), stop = std::move(stop),
                             no_device = std::move(no_device), previous, mine] {
        // The previous thread has its own stop signal set already; it ends within one burst.
        if (previous)
            previous->wait();
        play_sound_loop(path, *stop, out, no_device);
        mine->finish();
    });
}

bool AlarmSoundThreads::wait_idle(std::chrono::milliseconds limit) const {
    std::shared_ptr<Done> last;
    {
        MutexLock g(mutex_);
        last = last_;
    }
    return !last || last->wait_for(limit);
}

} // namespace corvane
