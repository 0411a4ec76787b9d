# Tests of the first family's three-joint finger model and its inverse kinematics.
hand_add_test(test_veltrahand_obrand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/obrand_test.cpp
  LINKS hand_veltrahand_obrand)
