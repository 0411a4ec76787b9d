# hollin-demo: runs each fingertip trajectory function once on fixed inputs and reports the
# results as info lines of the framework logger "hand.korvathhand.hollin".
hand_add_program(hollin-demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/hollin_demo.cpp
  LINKS hand_korvathhand_hollin spdlog::spdlog fmt::fmt)
# The programs' shared check of their output (apps/output_check.hpp).
hand_include_root(apps _hand_apps_root)
target_include_directories(hollin-demo PRIVATE "${_hand_apps_root}")
