# Our own shared code: records, errors, text forms, queues, time-outs, worker threads, callback
# lists and enumeration tables (hand/core). One shared library, libhand_core.so, with the
# platform layer (hand/platform/platform.cmake adds its part), so no static state is duplicated.
hand_add_library(hand_core DIR "."
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_thread.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/blocking_queue.hpp
    ${CMAKE_CURRENT_LIST_DIR}/callback_registry.hpp
    ${CMAKE_CURRENT_LIST_DIR}/enum_table.hpp
    ${CMAKE_CURRENT_LIST_DIR}/errors.hpp
    ${CMAKE_CURRENT_LIST_DIR}/record.hpp
    ${CMAKE_CURRENT_LIST_DIR}/stop_record.hpp
    ${CMAKE_CURRENT_LIST_DIR}/text.hpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_thread.hpp
  LINKS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
