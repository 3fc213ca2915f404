#include "core/platform/sound_check.h"

#include <cstdio>

namespace corvane {

bool play_sound_check(const std::string&) {
    return std::fputc('\a', stdout) != EOF && std::fflush(stdout) == 0;
}

} // namespace corvane
