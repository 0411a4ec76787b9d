# Tests of the motor driver's configuration commands and of its status, angle and telemetry
# readers, against the simulated motor bus on pseudo-terminals.
hand_add_test(test_motor_readers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor_readers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_readers_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_readers_bus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_readers_stress_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_readers_owed_test.cpp
  LINKS hand_veltrahand_motor hand_sim
  LABELS threads)
# The native SLCAN backend loads libgristen at run time.
add_dependencies(test_motor_readers hand_gristen)
