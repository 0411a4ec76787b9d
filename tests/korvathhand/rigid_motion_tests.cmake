# Tests of the rigid-motion operations that both finger models carry, with Eigen's general
# matrix exponential as an independent oracle.
hand_add_test(test_finger_rigid_motion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rigid_motion_test.cpp
  LINKS hand_korvathhand_mistrel hand_veltrahand_obrand)
