# Tests of the second family's four-joint finger model and its inverse kinematics.
hand_add_test(test_korvathhand_mistrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mistrel_test.cpp
  LINKS hand_korvathhand_mistrel)
