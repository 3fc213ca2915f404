# corvane_windows_resources(TARGET DESCRIPTION): the application icon and a version resource for
# a Windows program (compiled by windres).
function(corvane_windows_resources target description)
    set(CORVANE_RC_NAME ${target})
    set(CORVANE_RC_FILE ${target}.exe)
    set(CORVANE_RC_DESCRIPTION ${description})
    set(CORVANE_RC_ICON ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/corvane.ico)
    if(NOT CORVANE_COMPANY_NAME)
        set(CORVANE_COMPANY_NAME "Corvane")
    endif()
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/corvane.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
