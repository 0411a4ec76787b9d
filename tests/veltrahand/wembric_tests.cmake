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
