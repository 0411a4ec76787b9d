# yantle: the CAN bus exerciser, a command-line check of an SLCAN adapter through the
# unified CAN controller (CAN FD with send and receive threads, or one classic frame).
hand_add_program(yantle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/yantle/main.cpp
  LINKS hand_can_utils_yantle)
# The default backend is the native SLCAN library, loaded at run time.
add_dependencies(yantle hand_gristen)
# The programs' shared handling of the stop signals (apps/stop_signals.hpp) and check of their
# output (apps/output_check.hpp).
hand_include_root(apps _hand_apps_root)
target_include_directories(yantle PRIVATE "${_hand_apps_root}")
