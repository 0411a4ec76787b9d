# Our own shared code: records, errors, text forms, queues, time-outs, worker threads and
# enumeration tables (hand/core) and the platform layer (hand/platform). One shared library
# so no static state is duplicated.
hand_add_library(hand_core DIR "."
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/serial_port.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/serial_baud_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/pty.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/dynlib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/process.cpp
  LINKS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS} util)
