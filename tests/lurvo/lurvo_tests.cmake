# Tests of the logging manager (hand.lurvo).
hand_add_test(test_lurvo
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lurvo_manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lurvo_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lurvo_terminal_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lurvo_install_test.cpp
  LINKS hand_lurvo
  OWN_PROCESS)
hand_add_test(test_lurvo_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lurvo_threads_test.cpp
  LINKS hand_lurvo
  LABELS threads
  OWN_PROCESS)

# A program that logs the way an application does; the tests run it as a child process,
# also from a copy of the package laid out as an installed tree. Its RPATH is relative like
# an installed program's, so a copy loads the copied libraries.
add_executable(lurvo_probe ${CMAKE_CURRENT_LIST_DIR}/lurvo_probe.cpp)
target_link_libraries(lurvo_probe PRIVATE hand_lurvo hand_veltrahand_zabrec)
hand_set_rpath(lurvo_probe FROM "tests-bin")
set_target_properties(lurvo_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests-bin")
add_dependencies(test_lurvo lurvo_probe)
# The probe and every package library it loads ('|'-separated, by the names the loader looks
# for), for the installed copy.
target_compile_definitions(test_lurvo PRIVATE
    HAND_LURVO_PROBE="$<TARGET_FILE:lurvo_probe>"
    HAND_LURVO_PROBE_LIBS="$<TARGET_SONAME_FILE:hand_core>|$<TARGET_SONAME_FILE:hand_lurvo>|$<TARGET_SONAME_FILE:hand_utils_sarnoth>|$<TARGET_SONAME_FILE:hand_veltrahand_zabrec>")
