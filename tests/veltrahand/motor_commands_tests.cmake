# Tests of the motor driver's commands: frames on a pseudo-terminal, dispatcher errors and log
# lines, sweeps, command ids, the emergency stop; with the simulated motor bus (when it is part
# of the tree) the frames are also checked by the bus and 16 motors move end to end.
set(_motor_commands_sources ${CMAKE_CURRENT_LIST_DIR}/test_motor_commands.cpp)
set(_motor_commands_links hand_veltrahand_motor)
if(TARGET hand_sim AND EXISTS "${CMAKE_SOURCE_DIR}/sim/motor_bus.hpp")
  list(APPEND _motor_commands_sources ${CMAKE_CURRENT_LIST_DIR}/test_motor_commands_sim.cpp)
  list(APPEND _motor_commands_links hand_sim)
endif()
hand_add_test(test_motor_commands
  SOURCES ${_motor_commands_sources}
  LINKS ${_motor_commands_links}
  LABELS threads)
