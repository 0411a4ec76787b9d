# hand-demo: drives a first-family hand (a simulated one unless a port is given) through
# VeltraHand and prints the commanded and read-back joint angles.
hand_add_program(hand-demo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_demo/main.cpp
  LINKS hand_veltrahand_wembric hand_sim hand_lurvo)
get_target_property(_hand_demo_rpath hand-demo INSTALL_RPATH)
set_target_properties(hand-demo PROPERTIES
    INSTALL_RPATH "${_hand_demo_rpath};$ORIGIN/../sim-lib;$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/hand-sim")
# --slcan reaches the simulated adapter through the native SLCAN library, loaded at run time.
if(TARGET hand_gristen)
  add_dependencies(hand-demo hand_gristen)
endif()
