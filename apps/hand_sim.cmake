# hand-sim: runs the simulated devices on pseudo-terminals and prints their device paths;
# --send-through shows a frame going out through either SLCAN driver.
hand_add_program(hand-sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_sim.cpp
  LINKS hand_sim hand_can_utils_slcan_slcan hand_can_utils_slcan_ressik)
get_target_property(_hand_sim_prog_rpath hand-sim INSTALL_RPATH)
set_target_properties(hand-sim PROPERTIES
    INSTALL_RPATH "${_hand_sim_prog_rpath};$ORIGIN/../sim-lib;$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/hand-sim")
# --send-through native loads libgristen at run time.
if(TARGET hand_gristen)
  add_dependencies(hand-sim hand_gristen)
endif()
