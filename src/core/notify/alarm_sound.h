// The alarm's sound: the loop that one sound thread runs (the sound file as looping music, else
// bursts of three beeps) and the sequencer that lets only one sound thread play at a time.
// StopEvent and AlarmSoundThreads are thread-safe; play_sound_loop runs on the sound thread.
#pragma once

#include "core/platform/mutex.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvane {

// A stop signal shared between the UI thread and a sound thread; once set it stays set.
class StopEvent {
public:
    void set();
    bool is_set() const;
    // Waits until the event is set or `limit` has passed; whether it is set.
    bool wait_for(std::chrono::milliseconds limit) const;

private:
    mutable Mutex mutex_;
    mutable CondVar cv_;
    bool set_ GUARDED_BY(mutex_) = false;
};

// What the sound loop plays through; tests replace them.
struct SoundOutput {
    // play_music_loop of core/platform/sound.h.
    std::function<bool(const std::string& path, const std::function<bool()>& wait_stop)> play_music;
    // One beep through the audio device (beep_tone_once); false when no device could play it.
    std::function<bool()> beep;
    // A plain wait between the beeps of a burst.
    std::function<void(std::chrono::milliseconds)> pause;
    // The beep without a device (the terminal bell), used for the rest of an alarm once `beep`
    // has failed, so a missing device is not opened again twice a second. Empty: silence.
    std::function<void()> bell;
};

// The real output: SDL music, the platform's beep, a sleep.
SoundOutput system_sound_output();

// Plays until `stop` is set: the file at `path` as endless music, tested for the stop every 0.1 s;
// on an empty path or any failure of the music, bursts of beep-70 ms-beep-70 ms-beep each followed
// by a pause of up to 1 s that ends as soon as the stop is set. A burst under way is finished.
// The first beep that finds no audio device calls `no_device` (once) and every later beep of this
// call is the bell.
void play_sound_loop(const std::string& path, const StopEvent& stop, const SoundOutput& out,
                     const std::function<void()>& no_device = {});

// Starts sound threads one after the other: a new thread first waits until the previous one has
// ended (it has seen its own stop signal), so two alarm sounds never play at once. Threads are
// detached and own everything they use; they never delay the end of the program.
class AlarmSoundThreads {
public:
    explicit AlarmSoundThreads(SoundOutput out = system_sound_output());

    // `no_device` is called on the sound thread, at most once, as play_sound_loop says.
    void start(std::string path, std::shared_ptr<const StopEvent> stop, std::function<void()> no_device = {});
    // Whether every thread started so far has ended, waiting up to `limit`.
    bool wait_idle(std::chrono::milliseconds limit) const;

private:
    struct Done;
    SoundOutput out_;
    mutable Mutex mutex_;
    std::shared_ptr<Done> last_ GUARDED_BY(mutex_);
};

} // namespace corvane
