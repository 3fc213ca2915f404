# Fails when a source file under src/ includes a header of a room above its own. The rooms, from
# the bottom: core/platform < core/settings < core/probing < core/enrichment < core/netconfig
# < core/history < core/notify < core/analysis < core/sip < core/stream < core/report < core/session < ui
# < app. A room may include its own headers and those of the rooms below.
# Run: cmake -DSRC=<repository>/src -P check_layers.cmake
set(rooms core/platform core/settings core/probing core/enrichment core/netconfig core/history core/notify
    core/analysis core/sip core/stream core/report core/session ui app)

function(room_rank path out)
    set(rank -1)
    set(i 0)
    foreach(room IN LISTS rooms)
        if(path MATCHES "^${room}/")
            set(rank ${i})
        endif()
        math(EXPR i "${i} + 1")
    endforeach()
    set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
set(bad "")
foreach(file IN LISTS files)
    room_rank(${file} own)
    if(own EQUAL -1)
        string(APPEND bad "${file}: in no room\n")
        continue()
    endif()
    file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
        room_rank(${header} target)
        if(target GREATER own)
            list(GET rooms ${own} own_name)
            list(GET rooms ${target} target_name)
            string(APPEND bad "${file}: includes ${header} (${own_name} must not use ${target_name})\n")
        endif()
    endforeach()
endforeach()

list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "no sources found under ${SRC}")
endif()
if(bad)
    message(FATAL_ERROR "Includes that run upwards:\n${bad}")
endif()
message(STATUS "${count} source files: every include runs downwards")
