# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, so that
# std::thread and std::mutex work). Programs run under Wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The core alone links statically. The whole program (window, sound, curl, c-ares) builds against
# the prefix that scripts/build-windows-deps fills, given as -DCORVANE_WIN_DEPS=<prefix>; its
# libraries are DLLs, and so is the C++ runtime, which the Qt DLLs share with the programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_corvane_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_corvane_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_corvane_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_corvane_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_corvane_triplet})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_WIN_DEPS)
if(CORVANE_WIN_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH ${CORVANE_WIN_DEPS})
    list(APPEND CMAKE_PREFIX_PATH ${CORVANE_WIN_DEPS})
    # Qt's moc, rcc and uic come from the build machine (the same Qt version).
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
    # pkg-config (c-ares) reads only the prefix's package files.
    set(ENV{PKG_CONFIG_LIBDIR} ${CORVANE_WIN_DEPS}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The core alone ships no DLLs: the C++ runtime and winpthreads are linked in.
if(NOT CORVANE_WIN_DEPS)
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# Test programs run through Wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(CORVANE_WINE wine)
    if(CORVANE_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE})
    endif()
endif()

# Header-only libraries of the build machine (nlohmann/json). The whole of /usr/include must not
# reach the cross compiler, so only the library's own folder is staged into the build tree, and a
# small package file lets find_package(nlohmann_json) find it there.
if(EXISTS /usr/include/nlohmann/json.hpp AND NOT CMAKE_IN_TRY_COMPILE)
    set(_corvane_stage ${CMAKE_BINARY_DIR}/cross-headers)
    if(NOT EXISTS ${_corvane_stage}/include/nlohmann)
        file(MAKE_DIRECTORY ${_corvane_stage}/include)
        file(CREATE_LINK /usr/include/nlohmann ${_corvane_stage}/include/nlohmann SYMBOLIC)
    endif()
    file(WRITE ${_corvane_stage}/nlohmann_json/nlohmann_jsonConfig.cmake
        "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
        "    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
        "    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
        "        INTERFACE_INCLUDE_DIRECTORIES \"${_corvane_stage}/include\")\n"
        "endif()\n"
        "set(nlohmann_json_FOUND TRUE)\n")
    set(_corvane_json_version /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
    if(EXISTS ${_corvane_json_version})
        file(COPY ${_corvane_json_version} DESTINATION ${_corvane_stage}/nlohmann_json)
    endif()
    set(nlohmann_json_DIR ${_corvane_stage}/nlohmann_json CACHE PATH "" FORCE)
    set(CMAKE_CXX_FLAGS_INIT "-isystem ${_corvane_stage}/include")
endif()
