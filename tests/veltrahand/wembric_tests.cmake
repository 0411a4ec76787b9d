# Tests of the first family's hand controller VeltraHand against the simulated motor bus on
# pseudo-terminals (and once through the simulated SLCAN adapter).
hand_add_test(test_wembric
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wembric_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wembric_joints_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wembric_motion_test.cpp
  LINKS hand_veltrahand_wembric hand_sim
  LABELS threads)
# The native SLCAN backend loads libgristen at run time.
add_dependencies(test_wembric hand_gristen)
# An emergency stop followed at once by the end of the driver (destroyed, disconnected, or the
# program returning from main: stop_then_exit, run as a child process).
add_executable(stop_then_exit ${CMAKE_CURRENT_LIST_DIR}/stop_then_exit.cpp)
target_link_libraries(stop_then_exit PRIVATE hand_veltrahand_wembric)
set_target_properties(stop_then_exit PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests-bin")
hand_add_test(test_wembric_teardown
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wembric_teardown_test.cpp
  LINKS hand_veltrahand_wembric hand_sim
  LABELS threads)
add_dependencies(test_wembric_teardown stop_then_exit hand_gristen)
target_compile_definitions(test_wembric_teardown PRIVATE STOP_THEN_EXIT_PROGRAM="$<TARGET_FILE:stop_then_exit>")
