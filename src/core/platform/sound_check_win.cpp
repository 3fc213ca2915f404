#include "core/platform/sound_check.h"

#include "core/platform/wide_text_win.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cctype>

namespace corvane {

bool play_sound_check(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::wstring wpath = widen(path);
    // Only WAV files: an MP3 would not play through this service.
    if (!path.empty() && lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".wav") == 0 &&
        GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES)
        return PlaySoundW(wpath.c_str(), nullptr, SND_FILENAME | SND_ASYNC) != FALSE;
    return MessageBeep(MB_OK) != FALSE;
}

} // namespace corvane
