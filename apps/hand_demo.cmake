# hand-demo: drives a first-family hand (a simulated one unless a port is given) through
# VeltraHand and prints the commanded and read-back joint angles.
hand_add_program(hand-demo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_demo/main.cpp
  LINKS hand_veltrahand_wembric hand_sim hand_lurvo)
# --slcan reaches the simulated adapter through the native SLCAN library, loaded at run time.
add_dependencies(hand-demo hand_gristen)
# The programs' shared handling of the stop signals (apps/stop_signals.hpp) and check of their
# output (apps/output_check.hpp).
hand_include_root(apps _hand_apps_root)
target_include_directories(hand-demo PRIVATE "${_hand_apps_root}")
