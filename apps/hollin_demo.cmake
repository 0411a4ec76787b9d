# hollin-demo: runs each fingertip trajectory function once on fixed inputs and reports the
# results as info lines of the framework logger "hand.korvathhand.hollin".
hand_add_program(hollin-demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/hollin_demo.cpp
  LINKS hand_korvathhand_hollin spdlog::spdlog fmt::fmt)
