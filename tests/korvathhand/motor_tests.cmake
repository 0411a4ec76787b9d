# Tests of the stand-in for the second family's motor layer over the simulated hand of sim/,
# with its periodic reporting thread, and of the layer without a backend.
hand_add_test(test_korvathhand_motor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_test.cpp
  LINKS hand_korvathhand_motor hand_sim
  LABELS threads)
