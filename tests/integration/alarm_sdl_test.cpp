// The alarm sound through the real SDL2 / SDL2_mixer, with SDL's "disk" audio driver writing the
// mixed output to a file, so that what was played can be measured.
#include "core/notify/alarm_sound.h"
#include "core/platform/sound.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A mono 16-bit WAV of `seconds` of a 440 Hz tone.
void write_wav(const fs::path& path, double seconds) {
    const std::uint32_t rate = 22050;
    const auto count = static_cast<std::uint32_t>(rate * seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + count * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(count * 2);
    for (std::uint32_t i = 0; i < count; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / rate))));
}

class AlarmSdl : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-sdl-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        disk_ = dir_ / "out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", disk_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::uintmax_t written() const {
        std::error_code ec;
        const auto n = fs::file_size(disk_, ec);
        return ec ? 0 : n;
    }
    fs::path dir_, disk_;
};

TEST_F(AlarmSdl, ALoopedWavIsWrittenRepeatedlyUntilStoppedAndNoMoreAfter) {
    const fs::path wav = dir_ / "alarm.wav";
    write_wav(wav, 0.1);
    // The mixer's default output: 44100 Hz, 16 bits, stereo.
    const std::uintmax_t one_play = 44100 * 4 / 10;

    std::atomic<int> beeps{0};
    SoundOutput out = system_sound_output();
    out.beep = [&] {
        ++beeps;
        return true;
    };
    AlarmSoundThreads threads(out);
    auto stop = std::make_shared<StopEvent>();
    threads.start(wav.string(), stop);

    ASSERT_TRUE(test::wait_until([&] { return written() > 4 * one_play; }, 20s))
        << "only " << written() << " bytes written";
    stop->set();
    ASSERT_TRUE(threads.wait_idle(5s));
    const auto after_stop = written();
    // The output is closed: nothing can be written any more.
    EXPECT_FALSE(test::wait_until([&] { return written() != after_stop; }, 300ms));
    EXPECT_EQ(beeps.load(), 0);
}

TEST_F(AlarmSdl, AMissingOrUndecodableFileGivesTheBeepPattern) {
    const fs::path garbage = dir_ / "broken.mp3";
    std::ofstream(garbage) << "this is not audio at all";
    for (const fs::path& path : {dir_ / "missing.wav", garbage}) {
        std::atomic<int> beeps{0};
        SoundOutput out = system_sound_output();
        out.beep = [&] {
            ++beeps;
            return true;
        };
        AlarmSoundThreads threads(out);
        auto stop = std::make_shared<StopEvent>();
        threads.start(path.string(), stop);
        ASSERT_TRUE(test::wait_until([&] { return beeps.load() >= 3; })) << path;
        stop->set();
        ASSERT_TRUE(threads.wait_idle(5s));
        EXPECT_EQ(beeps.load() % 3, 0) << path;
    }
}

TEST_F(AlarmSdl, AToneIsPlayedThroughTheAudioOutput) {
    ASSERT_TRUE(play_tone(1200, 200));
    // 200 ms of mono 16-bit samples at 44100 Hz.
    EXPECT_GE(written(), 44100u * 2 / 10); // at least half of it, whatever the last buffer did
}

// Whatever the machine has (a card or none), trying the ALSA output writes nothing to standard
// error: without a card the failure is a return value only.
TEST(AlarmAlsa, TryingTheAlsaOutputWritesNothingToStandardError) {
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    ::testing::internal::CaptureStderr();
    play_tone(1200, 50);
    play_tone(1200, 50);
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
}

} // namespace
} // namespace corvane
