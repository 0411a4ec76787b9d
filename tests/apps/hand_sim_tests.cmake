# Tests of the hand-sim program, run as a child process.
hand_add_test(test_hand_sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_sim_test.cpp
  LABELS threads)
add_dependencies(test_hand_sim hand-sim)
target_compile_definitions(test_hand_sim PRIVATE HAND_SIM_PROGRAM="$<TARGET_FILE:hand-sim>")
