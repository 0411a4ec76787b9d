hand_add_test(test_veltrahand_zabrec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zabrec_test.cpp
  LINKS hand_veltrahand_zabrec)
hand_add_test(test_veltrahand_zabrec_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zabrec_threads_test.cpp
  LINKS hand_veltrahand_zabrec
  LABELS threads)
