hand_add_test(test_korvathhand_parrow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parrow_test.cpp
  LINKS hand_korvathhand_parrow)
hand_add_test(test_korvathhand_parrow_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parrow_threads_test.cpp
  LINKS hand_korvathhand_parrow
  LABELS threads)
