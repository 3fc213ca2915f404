// Tones through SDL2 audio and looping music through SDL2_mixer's music facility.
#include "core/platform/sound.h"

#include <SDL.h>
#include <SDL_mixer.h>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// SDL's audio subsystem is reference-counted but not safe to initialise or open from two threads
// at once (the alarm's sound thread and a tone on the UI thread).
std::mutex& audio_mutex() {
    static std::mutex m;
    return m;
}

#if defined(__linux__)
// ALSA's library writes every failure to open a device to standard error, several lines each
// time; a machine without a sound card would get them for every attempt. SDL loads the same
// library by name, so a silent handler installed here applies to its calls; failures are still
// seen as return values.
void quiet_alsa_handler(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_errors() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
        if (!lib)
            return; // no ALSA: nothing to silence
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        // Kept loaded for the life of the process: the handler must stay installed.
        if (auto set = reinterpret_cast<SetHandler>(dlsym(lib, "snd_lib_error_set_handler")))
            set(quiet_alsa_handler);
    });
}
#else
void silence_alsa_errors() {}
#endif

// Holds one reference on SDL's audio subsystem for its lifetime.
class AudioSubsystem {
public:
    AudioSubsystem() {
        silence_alsa_errors();
        std::lock_guard<std::mutex> g(audio_mutex());
        ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    }
    ~AudioSubsystem() {
        if (!ok_)
            return;
        std::lock_guard<std::mutex> g(audio_mutex());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    AudioSubsystem(const AudioSubsystem&) = delete;
    AudioSubsystem& operator=(const AudioSubsystem&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// SDL keeps per-thread data (its error text) for threads it did not create, such as the alarm's
// sound thread; it is released when the call that used SDL on this thread ends.
struct ThreadDataRelease {
    ThreadDataRelease() = default;
    ThreadDataRelease(const ThreadDataRelease&) = delete;
    ThreadDataRelease& operator=(const ThreadDataRelease&) = delete;
    ~ThreadDataRelease() { SDL_TLSCleanup(); }
};

constexpr double kPi = 3.14159265358979323846;

} // namespace

bool play_tone(int hz, int ms) {
    if (hz <= 0 || ms <= 0)
        return false;
    ThreadDataRelease release;
    AudioSubsystem audio;
    if (!audio.ok())
        return false;

    SDL_AudioSpec want{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 1024;
    SDL_AudioSpec have{};
    SDL_AudioDeviceID dev;
    {
        std::lock_guard<std::mutex> g(audio_mutex());
        dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    }
    if (dev == 0)
        return false;

    // A 5 ms ramp at both ends keeps the tone free of clicks.
    const int rate = want.freq;
    const int count = rate * ms / 1000;
    const int ramp = rate / 200;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        double gain = 1.0;
        if (i < ramp)
            gain = static_cast<double>(i) / ramp;
        else if (count - i < ramp)
            gain = static_cast<double>(count - i) / ramp;
        samples[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(9000.0 * gain * std::sin(2.0 * kPi * hz * i / rate));
    }
    bool ok = SDL_QueueAudio(dev, samples.data(), static_cast<Uint32>(samples.size() * sizeof(std::int16_t))) == 0;
    if (ok) {
        SDL_PauseAudioDevice(dev, 0);
        // The queue drains at the device's pace; the bound only guards against a stalled device.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms + 1000);
        while (SDL_GetQueuedAudioSize(dev) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> g(audio_mutex());
    SDL_CloseAudioDevice(dev);
    return ok;
}

bool play_music_loop(const std::string& path, const std::function<bool()>& wait_stop) {
    ThreadDataRelease release;
    AudioSubsystem audio;
    if (!audio.ok())
        return false;
    {
        std::lock_guard<std::mutex> g(audio_mutex());
        if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 2048) != 0)
            return false;
    }
    auto close_output = [] {
        std::lock_guard<std::mutex> g(audio_mutex());
        Mix_CloseAudio();
    };
    Mix_Music* music = Mix_LoadMUS(path.c_str());
    if (!music) {
        close_output();
        return false;
    }
    if (Mix_PlayMusic(music, -1) != 0) {
        Mix_FreeMusic(music);
        close_output();
        return false;
    }
    while (!wait_stop()) {
    }
    Mix_HaltMusic();
    Mix_FreeMusic(music);
    close_output();
    return true;
}

} // namespace corvane
