# Tests of the logging manager (hand.lurvo).
hand_add_test(test_lurvo
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_lurvo_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_lurvo_files.cpp
  LINKS hand_lurvo)
hand_add_test(test_lurvo_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lurvo_threads.cpp
  LINKS hand_lurvo
  LABELS threads)
