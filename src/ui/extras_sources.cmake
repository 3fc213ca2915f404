# The alarm, the settings dialog with the network application, and the menu with the About box.
set(CORVANE_SUPPORT_EMAIL "support@example.com" CACHE STRING "Support e-mail address in the About box")
set(CORVANE_WEBSITE "https://www.example.com" CACHE STRING "Web address in the About box")
set(CORVANE_WHATSAPP "+1 555 0100" CACHE STRING "Messaging phone number in the About box")

list(APPEND CORVANE_UI_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/alarm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app_menu.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dialog_boxes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/settings_dialog.cpp
)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/app_menu.cpp PROPERTIES COMPILE_DEFINITIONS
    "CORVANE_COMPANY_NAME=\"${CORVANE_PUBLISHER}\";CORVANE_SUPPORT_EMAIL=\"${CORVANE_SUPPORT_EMAIL}\";CORVANE_WEBSITE=\"${CORVANE_WEBSITE}\";CORVANE_WHATSAPP=\"${CORVANE_WHATSAPP}\"")
