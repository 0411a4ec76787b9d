hand_add_test(test_korvathhand_tolvane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tolvane_test.cpp
  LINKS hand_korvathhand_tolvane)
hand_add_test(test_korvathhand_tolvane_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tolvane_threads_test.cpp
  LINKS hand_korvathhand_tolvane
  LABELS threads)
