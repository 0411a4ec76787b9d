# Tests of the motor driver's configuration commands and of its status, angle and telemetry
# readers, against the simulated motor bus on pseudo-terminals.
hand_add_test(test_motor_readers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_motor_readers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_motor_readers_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_motor_readers_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_motor_readers_stress.cpp
  LINKS hand_veltrahand_motor hand_sim
  LABELS threads)
