# Tests of the rigid-motion operations that both finger models carry, with Eigen's general
# matrix exponential as an independent oracle.
hand_add_test(test_finger_rigid_motion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rigid_motion.cpp
  LINKS hand_korvathhand_mistrel hand_veltrahand_obrand)
