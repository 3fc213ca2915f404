# Small programs that the Windows tests start through the command runner. They are built beside
# the test programs, where the tests look for them.
add_executable(corvane_argv_echo ${CMAKE_CURRENT_LIST_DIR}/argv_echo.cpp)
target_link_libraries(corvane_argv_echo PRIVATE shell32)
add_executable(corvane_paths_probe ${CMAKE_CURRENT_LIST_DIR}/paths_probe.cpp)
target_link_libraries(corvane_paths_probe PRIVATE corvane_core)
