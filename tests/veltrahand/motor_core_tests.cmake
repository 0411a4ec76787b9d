# Tests of the motor driver's core (connection, threads, send path, reassembly, response
# queue and callbacks) against the simulated motor bus on pseudo-terminals.
hand_add_test(test_motor_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor_core_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_core_send_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_core_pty_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_core_canfd_test.cpp
  LINKS hand_veltrahand_motor hand_sim
  LABELS threads)
# The native SLCAN backend loads libgristen at run time.
add_dependencies(test_motor_core hand_gristen)
