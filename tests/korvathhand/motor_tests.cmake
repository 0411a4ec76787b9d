hand_add_test(test_korvathhand_motor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_test.cpp
  LINKS hand_korvathhand_motor)
