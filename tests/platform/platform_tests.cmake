# Tests of the platform layer: the serial port over real pseudo-terminals, the baud rate
# mapping and dynamic library loading (with a tiny library of its own in tests-lib/).
add_library(hand_test_tiny SHARED ${CMAKE_CURRENT_LIST_DIR}/testlib/tiny_lib.cpp)
set_target_properties(hand_test_tiny PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests-lib")

hand_add_test(test_platform
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/serial_port_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/termios2_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dynlib_test.cpp
  LINKS hand_core
  LABELS threads)
add_dependencies(test_platform hand_test_tiny)
# The probe includes the kernel's termios header, which clashes with the C library's one that
# the other sources include: it is compiled on its own in a unity build.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/termios2_probe.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_compile_definitions(test_platform PRIVATE
    HAND_TEST_TINY_LIB="$<TARGET_FILE:hand_test_tiny>")
