# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, so that
# std::thread and std::mutex work). Programs link statically and run under Wine:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_corvane_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_corvane_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_corvane_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_corvane_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_corvane_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs to ship next to the programs: the C++ runtime and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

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
