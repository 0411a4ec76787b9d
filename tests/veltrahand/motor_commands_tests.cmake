# Tests of the motor driver's commands: frames on a pseudo-terminal, dispatcher errors and log
# lines, sweeps, command ids, the emergency stop; with the simulated motor bus the frames are
# also checked by the bus and 16 motors move end to end.
hand_add_test(test_motor_commands
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_commands_sim_test.cpp
  LINKS hand_veltrahand_motor hand_sim
  LABELS threads)
