#include "core/platform/sound_check.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cctype>

namespace corvane {

bool play_sound_check(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wpath(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wpath.data(), n);
    // Only WAV files: an MP3 would not play through this service.
    if (!path.empty() && lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".wav") == 0 &&
        GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES)
        return PlaySoundW(wpath.c_str(), nullptr, SND_FILENAME | SND_ASYNC) != FALSE;
    return MessageBeep(MB_OK) != FALSE;
}

} // namespace corvane
