# Tests of the shared text forms and the blocking queue.
hand_add_test(test_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_blocking_queue.cpp
  LINKS hand_core
  LABELS threads)
