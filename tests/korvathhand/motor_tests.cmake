# Tests of the simulated stand-in for the second family's motor layer, with its periodic
# reporting thread.
hand_add_test(test_korvathhand_motor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_test.cpp
  LINKS hand_korvathhand_motor
  LABELS threads)
