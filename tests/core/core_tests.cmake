# Tests of the shared text forms, the blocking queue, time-outs, worker threads, the record of
# stops and enumeration tables.
hand_add_test(test_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/blocking_queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/duration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/enum_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stop_record_test.cpp
  LINKS hand_core
  LABELS threads)
