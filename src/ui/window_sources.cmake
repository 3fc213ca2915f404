# The main window, its controls and tables.
list(APPEND CORVANE_UI_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/corvane_gui.cpp
    ${CMAKE_CURRENT_LIST_DIR}/entry_parse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/incidents_pane.cpp
    ${CMAKE_CURRENT_LIST_DIR}/report_save.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_tray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/targets_overview.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timeline_pane.cpp
)
