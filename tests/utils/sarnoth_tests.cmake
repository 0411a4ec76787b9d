hand_add_test(test_utils_sarnoth
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sarnoth_test.cpp
  LINKS hand_utils_sarnoth)
