# velmora_add_test(NAME SOURCES files... LIBS libs... [THREADS])
# Builds one Qt Test executable and registers it with CTest. Every test runs with its own HOME and
# XDG folders so that the settings store and the package folder never touch the user's.
# THREADS marks tests that exercise the protocol threads; the TSan build runs only those.
function(velmora_add_test name)
    cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
    if(VELMORA_ONLY_PROTOCOL_TESTS AND NOT ARG_THREADS)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Test ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-test.sh ${CMAKE_BINARY_DIR}/test-home/${name}
                     $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
