hand_add_test(test_utils_fennick
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fennick_test.cpp
  LINKS hand_utils_fennick)
