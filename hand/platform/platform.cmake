# The platform layer (hand/platform: serial port, pseudo-terminals, dynamic library loading,
# running a program): part of libhand_core.so, added to the library hand/core/core.cmake makes.
hand_add_library_part(hand_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serial_baud_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pty.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dynlib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/dynlib.hpp
    ${CMAKE_CURRENT_LIST_DIR}/serial_port.hpp
  LINKS ${CMAKE_DL_LIBS} util)
# The kernel's termios header clashes with the C library's one that the other sources include:
# compiled on its own in a unity build.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/serial_baud_linux.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
