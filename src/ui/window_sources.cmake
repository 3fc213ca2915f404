# The main window: the assembly of the panes (panes/) and its wiring to the session.
list(APPEND CORVANE_UI_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/corvane_gui.cpp
    ${CMAKE_CURRENT_LIST_DIR}/corvane_gui_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/corvane_gui_workspace.cpp
    ${CMAKE_CURRENT_LIST_DIR}/entry_parse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui_post.cpp
)
