# Tests of the CAN bus exerciser (hand.can_utils.yantle): its command line (with Python's
# argparse as the oracle), and the yantle program run as a child process against the
# simulated SLCAN adapter through both SLCAN backends.
hand_add_test(test_yantle
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yantle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yantle_scenario_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yantle_e2e_test.cpp
  LINKS hand_can_utils_yantle hand_sim hand_core
  LABELS threads)
add_dependencies(test_yantle yantle hand_gristen)
target_compile_definitions(test_yantle PRIVATE YANTLE_PROGRAM="$<TARGET_FILE:yantle>")
# Designated initialisers leave the other option fields at their defaults on purpose.
target_compile_options(test_yantle PRIVATE -Wno-missing-field-initializers)
