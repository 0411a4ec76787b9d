# Tests of the hand-demo program, run as a child process (it drives the simulated hand).
hand_add_test(test_hand_demo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_demo_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stop_signals_test.cpp
  LINKS hand_veltrahand_motor hand_sim
  LABELS threads)
add_dependencies(test_hand_demo hand-demo)
target_compile_definitions(test_hand_demo PRIVATE HAND_DEMO_PROGRAM="$<TARGET_FILE:hand-demo>")
# The programs' stop-signal handling (apps/stop_signals.hpp), tested beside the program that uses it most.
hand_include_root(apps _hand_apps_root)
target_include_directories(test_hand_demo PRIVATE "${_hand_apps_root}")
