# Tests of the shared text forms, the blocking queue, time-outs, worker threads and
# enumeration tables.
hand_add_test(test_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_blocking_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_duration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_enum_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_worker_thread.cpp
  LINKS hand_core
  LABELS threads)
