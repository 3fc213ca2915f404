# Desktop services of the window: elevated restart, start at login, opening a file, tones and the
# alarm music.
target_sources(corvane_platform PRIVATE
    elevate_${CORVANE_PLATFORM}.cpp
    login_start_${CORVANE_PLATFORM}.cpp
    open_file_${CORVANE_PLATFORM}.cpp
    sound_check_${CORVANE_PLATFORM}.cpp
)
if(WIN32)
    target_link_libraries(corvane_platform PUBLIC shell32 winmm)
endif()

# Off by default in cross builds (the Windows leg sounds its tones through Beep).
if(CMAKE_CROSSCOMPILING)
    set(_corvane_sdl_default OFF)
else()
    set(_corvane_sdl_default ON)
endif()
option(CORVANE_WITH_SDL "Play tones and the alarm sound through SDL2 and SDL2_mixer" ${_corvane_sdl_default})
if(CORVANE_WITH_SDL)
    find_package(SDL2 REQUIRED)
    find_package(SDL2_mixer REQUIRED)
    target_sources(corvane_platform PRIVATE sound_sdl.cpp)
    target_link_libraries(corvane_platform PUBLIC SDL2::SDL2 SDL2_mixer::SDL2_mixer ${CMAKE_DL_LIBS})
else()
    target_sources(corvane_platform PRIVATE sound_none.cpp)
endif()
