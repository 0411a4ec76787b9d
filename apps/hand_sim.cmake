# hand-sim: runs the simulated devices on pseudo-terminals and prints their device paths;
# --send-through shows a frame going out through either SLCAN driver.
hand_add_program(hand-sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_sim.cpp
  LINKS hand_sim hand_can_utils_slcan_slcan hand_can_utils_slcan_ressik)
# --send-through native loads libgristen at run time.
add_dependencies(hand-sim hand_gristen)
